import { describe, expect, test } from "vitest";
import { categoryTotals, dayArcs, monthDayNotes, dayTiles, dayTotals, heatLevel, parseScreenDay, parseScreenMonth, topApps, savedMinutes, storyParts, timelineLines, arcTexts, storyDuration, monthDuration } from "../../src/panel/activity/day";
import { notificationBody, parseNotifications, rewriteDates, routeOf, shownNotifications, notificationIcon } from "../../src/panel/activity/notifications";
import type { Stretch } from "../../src/panel/pulse/rules";
import { captureShortcut, checkEntry, connectedAppsProblem, parseToolkits, putBack, regionHint, regionLabel, suggestedApps, needsMove, updateHint, updateLine, visibleSections } from "../../src/panel/settings/rules";
import catalog from "./fixtures/speech-answers.json";
import { languagePlace, mb } from "../../src/panel/speech";

const key = (code: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }> = {}, k = code) => ({ key: k, code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });

describe("shortcut capture", () => {
  test.each([
    [key("KeyK", { ctrlKey: true }), { kind: "set", value: "CommandOrControl+K" }],
    [key("KeyK", { metaKey: true, shiftKey: true }), { kind: "set", value: "CommandOrControl+Shift+K" }],
    [key("F13", { altKey: true }), { kind: "set", value: "Alt+F13" }],
    [key("Space", { ctrlKey: true, altKey: true }), { kind: "set", value: "CommandOrControl+Alt+Space" }],
    [key("Backquote", { shiftKey: true }), { kind: "set", value: "Shift+`" }],
    [key("NumpadEnter", { ctrlKey: true }), { kind: "set", value: "CommandOrControl+Enter" }],
    [key("KeyK"), { kind: "wait" }],
    [key("F25", { ctrlKey: true }), { kind: "wait" }],
    [key("ControlLeft", { ctrlKey: true }, "Control"), { kind: "wait" }],
    [key("Tab", { ctrlKey: true }), { kind: "wait" }],
    [key("Escape", {}, "Escape"), { kind: "cancel" }],
  ])("%j", (e, want) => expect(captureShortcut(e)).toEqual(want));
});

describe("dictionary validation", () => {
  const entries = [{ from: "Vory", to: "Vory" }, { from: "forey", to: "Vory" }];
  test.each([
    ["", "x", null, { from: "Enter what dictation hears." }],
    ["a".repeat(81), "x", null, { from: "Keep this under 80 characters." }],
    ["a".repeat(80), "x", null, {}],
    ["FOREY", "x", null, { from: "“FOREY” already has a correction." }],
    ["FOREY", "x", 1, {}],
    ["new", "  ", null, { to: "Enter how it should be written." }],
    ["new", "b".repeat(81), null, { to: "Keep this under 80 characters." }],
  ])("%s → %s", (from, to, editing, want) => expect(checkEntry(from, to, entries, editing)).toEqual(want));
});

describe("the speech region", () => {
  test.each([
    [null, "Automatic", "india", "Automatic (India)"],
    [null, "Automatic", "eu", "Automatic (Europe)"],
    [null, "Automatic", "mars", "Automatic (mars)"],
    [null, "Automatic", null, "Automatic (unknown)"],
    ["us", "United States", "eu", "United States"],
  ])("%s with %s detected as %s", (id, label, detected, want) => expect(regionLabel(id, label, detected)).toBe(want));

  test("Europe without an EU-hosted provider says where online speech goes", () => {
    expect(regionHint("eu", { configured: false }, "Deepgram")).toBe("Europe adds European dictation languages. Online speech has no EU-hosted option yet, so it goes to Deepgram.");
    expect(regionHint("eu", {}, null)).toMatch(/so it goes to the online provider\.$/);
    for (const [effective, wanted] of [["eu", { configured: true }], ["eu", null], ["india", { configured: false }]] as const)
      expect(regionHint(effective, wanted, "Deepgram")).toBe("Sets which dictation languages are offered, and where online speech is processed.");
  });
});

describe("undoing a deleted correction", () => {
  const [a, b, c, d] = ["a", "b", "c", "d"].map((x) => ({ from: x, to: x.toUpperCase() }));
  const before = [a, b, c];
  const names = (l: { from: string }[]) => l.map((e) => e.from).join("");
  test.each([
    ["nothing changed since", [a, c], b, 1, "abc"],
    ["the first entry", [b, c], a, 0, "abc"],
    ["one added at the top since", [d, a, c], b, 1, "dabc"],
    ["its neighbour deleted since", [c], b, 1, "cb"],
    ["its text taken again since", [{ from: "B", to: "x" }, a, c], b, 1, "Bac"],
  ])("%s", (_, current, entry, index, want) => expect(names(putBack(current, entry, before, index))).toBe(want));
});

describe("settings lists", () => {
  test("the Ask section appears only when the view reports screen context", () => {
    expect(visibleSections(false).map((s) => s.id)).not.toContain("ask");
    expect(visibleSections(true)).toHaveLength(11);
  });
  test("suggested apps follow the mail provider and skip what is connected", () => {
    const cat = ["gmail", "outlook", "googledrive", "googlecalendar", "onedrive", "slack", "notion", "granola", "zoom", "hubspot", "googlesheets"].map((id) => ({ id, name: id }));
    expect(suggestedApps(cat, new Set(), "ada@gmail.com").map((a) => a.id)).toEqual(["gmail", "googledrive", "googlecalendar", "slack", "notion"]);
    expect(suggestedApps(cat, new Set(["gmail", "slack"]), null).map((a) => a.id)).toEqual(["googledrive", "googlecalendar", "notion", "granola", "zoom"]);
    expect(suggestedApps(cat, new Set(), "bo@hotmail.co.uk").map((a) => a.id)).toEqual(["outlook", "gmail", "onedrive", "slack", "notion"]);
  });
  test.each([
    [{ state: "downloading", version: "5.4.0" }, "Downloading 5.4.0…"],
    [{ state: "ready" }, "An update is ready"],
    [{ state: "needs_confirmation", version: "6.0.0" }, "6.0.0 is available on this channel"],
    [{ state: "idle", deferred: true }, "The update installs when this recording ends"],
    [null, "Updates"],
  ])("update line %j", (s, want) => expect(updateLine(s)).toBe(want));

  test("the move line and the error hint: translocation and a read-only file system ask for a move", () => {
    const err = (message: string) => ({ state: "error", message });
    const inPlace = { translocated: false, in_applications: true };
    expect(needsMove(inPlace, err("could not write the update: Read-only file system (os error 30)"))).toBe(true);
    expect(needsMove(inPlace, err("The app is translocated"))).toBe(true);
    expect(needsMove(inPlace, err("network unreachable"))).toBe(false);
    expect(needsMove(inPlace, { state: "up_to_date", message: "Read-only file system" })).toBe(false);
    expect(needsMove({ translocated: true }, null)).toBe(true);
    expect(needsMove({ in_applications: false }, { state: "up_to_date" })).toBe(true);
    expect(updateHint(err("network unreachable"))).toBe("network unreachable");
    expect(updateHint(err("The app is translocated"))).toBeUndefined();
    expect(updateHint({ state: "up_to_date", message: "x" })).toBeUndefined();
  });

  test("the speech rows read the catalogue the native side answers", () => {
    const c = catalog.speech_catalog;
    expect(languagePlace(c, "en")).toBe("On this computer");
    expect(languagePlace(c, "de")).toBe(`Downloads ${mb(c.dictation.european_bytes)} MB once`);
    expect(languagePlace({ ...c, dictation: { ...c.dictation, european_installed: true } }, "de")).toBe("On this computer");
    expect(Object.keys(catalog.speech_model_status).sort()).toEqual(Object.keys(c.model).sort());
    for (const k of ["state", "done_bytes", "total_bytes", "required_bytes", "have_bytes", "reason", "loaded", "name"]) expect(c.model).toHaveProperty(k);
  });
});

describe("notifications", () => {
  const NOW = Date.UTC(2024, 2, 14, 12, 0);
  const iso = (ms: number) => new Date(ms).toISOString();
  const raw = [
    { id: "old", type: "x", title: "Old", createdAt: iso(NOW - 3 * 86_400_000 - 1) },
    { id: "late", type: "meeting_reminder", title: "Standup", createdAt: iso(NOW - 30 * 60_000), meta: { start: iso(NOW - 20 * 60_000) } },
    { id: "soon", type: "meeting_reminder", title: "Retro", body: "Click to join.", createdAt: iso(NOW - 60_000), meta: { start: iso(NOW + 60_000), joinUrl: "https://meet.google.com/x" } },
    { id: "nostart", type: "meeting_reminder", title: "Sync", createdAt: iso(NOW - 6 * 60_000) },
    { id: "stats", type: "planning_update", title: "Plan", body: "x", createdAt: iso(NOW - 1000), meta: { stats: [{ value: 3, label: "late" }, { value: "2", label: "ok" }] } },
    { id: "stats", type: "dup", title: "dup", createdAt: iso(NOW) },
    { id: 7, title: 5, createdAt: iso(NOW) },
    { id: "bad-date", title: "x", createdAt: "yesterday" },
  ];
  test("three-day window, past reminders dropped, bad items skipped, newest first", () => {
    const shown = shownNotifications(parseNotifications(raw), NOW);
    expect(shown.map((n) => n.id)).toEqual(["stats", "soon"]);
    const [stats, soon] = shown;
    expect(notificationBody(stats)).toBe("3 late · 2 ok");
    expect(notificationBody(soon)).toBe("");
  });
  test("ISO date-times are rewritten only when they parse", () => {
    expect(rewriteDates("Due 2024-03-15T00:00:00 and 2024-03-15T14:30:00Z", "en-GB")).toBe("Due 15 Mar and 15 Mar, 14:30");
    expect(rewriteDates("Bad 2024-13-45T99:99:00Z stays", "en-GB")).toBe("Bad 2024-13-45T99:99:00Z stays");
  });
  const n = (over: object) => parseNotifications([{ id: "1", type: "x", title: "t", createdAt: iso(NOW), ...over }])[0];
  test.each([
    [{ type: "chat_complete", meta: { thread_id: "th" } }, { to: "ask", thread: "th" }],
    [{ type: "meeting_reminder", meta: { event_id: "ev", joinUrl: "https://z" } }, { to: "calendar", event: "ev" }],
    [{ type: "meeting_reminder", meta: { joinUrl: "https://zoom.us/j/1" } }, { to: "join", url: "https://zoom.us/j/1" }],
    [{ link: "/tasks/42" }, { to: "tasks", id: "42" }],
    [{ link: "/inbox/abc" }, { to: "mail", thread: "abc" }],
    [{ link: "/inbox/one-key" }, { to: "web", path: "/inbox/one-key" }],
    [{ link: "/meetings/9" }, { to: "notes", id: "9" }],
    [{ type: "business_critical_email", meta: { thread_id: "t2" } }, { to: "mail", thread: "t2" }],
    [{ link: "/settings/billing" }, { to: "web", path: "/settings/billing" }],
    [{ link: "https://example.com/x" }, { to: "join", url: "https://example.com/x" }],
    [{ link: "javascript:alert(1)" }, { to: "none" }],
    [{}, { to: "none" }],
  ])("route %j", (over, want) => expect(routeOf(n(over))).toEqual(want));
  test("icons by type", () => {
    expect(["business_critical_email", "integration_failure", "task_due", "packaging.x", "docverify.scan", "other"].map((type) => notificationIcon(n({ type })))).toEqual(["mail", "unplugged", "task", "package", "document", "bell"]);
    expect(notificationIcon(n({ type: "other", meta: { domain: "github.com" } }))).toBe("site");
  });
});

describe("your day", () => {
  test.each([
    [0, 6, 0],
    [3, 6, 2],
    [6, 6, 4],
    [0.01, 6, 1],
    [4.5, 6, 3],
    [5, 0, 0],
  ])("heat level of %d h with busiest %d h is %d", (v, busiest, want) => expect(heatLevel(v * 3_600_000, busiest * 3_600_000)).toBe(want));

  test("tiles from a screen day", () => {
    const H = 3_600_000;
    const t0 = Date.UTC(2024, 2, 14, 9);
    const day = parseScreenDay({
      focus: [
        { from_ms: t0, to_ms: t0 + H, category: "coding", title: "repo", app: "Code" },
        { from_ms: t0 + H, to_ms: t0 + 1.5 * H, category: "meeting", title: "Standup", app: "Zoom" },
        { from_ms: t0 + 1.5 * H, to_ms: t0 + 2 * H, category: "mail", title: "Inbox", app: "Mail" },
        { from_ms: t0 + 2 * H, to_ms: t0 + 2.25 * H, category: "coding", title: "repo", app: "Code" },
        { from_ms: 5, to_ms: 5, category: "other" },
      ],
      apps: [{ app: "Code", total_ms: 1.25 * H }, { app: "Zoom", total_ms: 0.5 * H }, { app: "Mail", total_ms: 0.5 * H }],
    });
    const tiles = dayTiles(day, "en-GB");
    expect(tiles.map((t) => [t.label, t.value])).toEqual([
      ["Tracked", "2 h 15 m"],
      ["Longest focus", "1 h 0 m"],
      ["Coding", "1 h 15 m"],
      ["Mail", "30 m"],
      ["Meeting", "30 m"],
      ["Most used", "Code"],
      ["App switches", "3"],
      ["First activity", "9:00"],
      ["Last activity", "11:15"],
    ]);
  });

  test("a card's span and app come from the card; its blocks are the pairs the native view sends", () => {
    const H = 3_600_000;
    const t0 = Date.UTC(2024, 2, 14, 9);
    const day = parseScreenDay({
      focus: [
        { from_ms: t0, to_ms: t0 + 0.5 * H, category: "coding", title: "repo", app: "Code" },
        { from_ms: t0 + 0.5 * H, to_ms: t0 + 0.6 * H, category: "chat", title: "dm", app: "Slack" },
        { from_ms: t0 + 0.6 * H, to_ms: t0 + 1.5 * H, category: "coding", title: "repo", app: "Code" },
      ],
      cards: [
        { from_ms: t0, to_ms: t0 + 1.5 * H, category: "coding", title: "repo", who: null, summary: null, app: "Code", blocks: [[t0, t0 + 0.5 * H], [t0 + 0.6 * H, t0 + 1.5 * H]] },
        { from_ms: t0 + 0.5 * H, to_ms: t0 + 0.6 * H, category: "chat", title: "dm", app: "Slack", blocks: [[t0 + 0.5 * H, t0 + 0.6 * H]] },
        { from_ms: 7, to_ms: 7, title: "empty" },
      ],
    });
    expect(day.cards.map((c) => [c.title, c.blocks, c.app])).toEqual([["repo", 2, "Code"], ["dm", 1, "Slack"]]);
    expect(dayTiles(day, "en-GB")[1]).toEqual({ label: "Longest focus", value: "1 h 30 m", detail: "repo · Code" });
    expect(categoryTotals(day)).toEqual([{ id: "coding", ms: 1.4 * H }, { id: "chat", ms: 0.1 * H }]);
  });

  test("day totals take the screen log's day and fill the rest from the day log", () => {
    const month = parseScreenMonth([
      { date: "2024-03-14", total_ms: 7_200_000, top_apps: [{ app: "Code", ms: 5_000_000 }, { app: "Slack", ms: 2_200_000 }], focus_blocks: 9 },
      { date: "2024-03-14", total_ms: 1 },
      { date: "14.03.2024", total_ms: 5 },
      "junk",
    ]);
    expect(month.map((d) => d.date)).toEqual(["2024-03-14"]);
    const st = (date: string, label: string, mins: number, kind = "app"): Stretch => ({ date, start_ms: 0, end_ms: mins * 60_000, kind, label, title: "", titles: [] });
    const totals = dayTotals(month, [st("2024-03-14", "Figma", 600), st("2024-03-15", "Figma", 30), st("2024-03-15", "Mail", 10), st("2024-03-15", "", 50, "dictation")], () => "");
    expect(totals.get("2024-03-14")?.total).toBe(7_200_000);
    expect(totals.get("2024-03-15")?.total).toBe(40 * 60_000);
    expect(topApps(totals.values())).toEqual(["Code", "Slack", "Figma"]);
  });

  test("saved time: words at typing speed less speaking, plus a quarter hour a meeting", () => {
    expect(savedMinutes([{ words: 600, meetings: 1 }, { words: 0, meetings: 1 }])).toBeCloseTo(600 / 40 - 600 / 150 + 30);
  });

  const M = 60_000;
  const at = (h: number, m = 0) => new Date(2024, 2, 14, h, m).getTime();
  const st = (start: number, mins: number, label: string, over: Partial<Stretch> = {}): Stretch => ({ date: "2024-03-14", start_ms: start, end_ms: start + mins * M, kind: "app", label, title: "", titles: [], ...over });

  test("gaps over 20 minutes split arcs; the second begins with Then", () => {
    const arcs = dayArcs([st(at(9), 30, "Figma"), st(at(9, 55), 30, "Slack")]);
    expect(arcTexts(arcs).map((t) => t.text)).toEqual(["Started on Figma (~30 min)", "Then Slack (~30 min)"]);
  });

  test("a 50-minute gap becomes an away arc; a break then brings work back", () => {
    const arcs = dayArcs([
      st(at(9), 40, "Figma"),
      st(at(10, 30), 20, "Chrome", { titles: ["YouTube", "Watch Lo-fi beats"] }),
      st(at(10, 50), 25, "Figma"),
      st(at(11, 20), 1, "Finder"),
      st(at(11, 20), 1, "Vory", { kind: "dictation" }),
    ]);
    expect(arcTexts(arcs).map((t) => t.text)).toEqual(["Started on Figma (~40 min)", "Away for ~50 min", "Took a break watching Lo-fi beats (~20 min)", "Back on Figma (~25 min)"]);
    expect(storyParts(arcs)).toEqual([{ part: "Morning", text: "Started on Figma (~40 min), then away for ~50 min, then took a break watching Lo-fi beats (~20 min), then back on Figma (~25 min)." }]);
  });

  test("meetings, short breaks folded in, parts of the day and the timeline", () => {
    const arcs = dayArcs([
      st(at(13), 60, "Code"),
      st(at(14), 2, "Chrome", { titles: ["Reddit"] }),
      st(at(14, 2), 30, "Code"),
      st(at(14, 40), 30, "Zoom", { kind: "meeting", title: "Design review" }),
      st(at(15, 15), 20, "Terminal"),
      st(at(15, 40), 10, "Terminal"),
    ]);
    const texts = arcTexts(arcs).map((t) => t.text);
    expect(texts).toEqual(["Started on Code (~90 min)".replace("~90 min", "~1 h 30 min"), "In a meeting: Design review (~30 min)", "Back on Terminal (~35 min)"]);
    expect(timelineLines(dayArcs([st(at(9), 30, "Figma"), st(at(9, 55), 30, "Slack")])).map((l) => l.text)).toEqual(["Started on Figma (~30 min)", "Slack (~30 min)"]);
    expect(storyParts(dayArcs([st(at(6), 20, "Mail")]))[0].text).toBe("Started on Mail (~20 min).");
    expect(storyParts(dayArcs([st(at(11, 30), 20, "Mail"), st(at(12, 25), 20, "Code"), st(at(13, 10), 20, "Docs")])).map((p) => p.text)).toEqual(["Started on Mail (~20 min).", "Worked in Code (~20 min), then Docs (~20 min)."]);
  });

  test("the month picker's day notes: meetings of the day log and the page watched longest", () => {
    const other = (s: Stretch): Stretch => ({ ...s, date: "2024-03-15" });
    const notes = monthDayNotes(
      [
        st(at(9), 30, "Zoom", { kind: "meeting", title: "Standup" }),
        st(at(11), 30, "Zoom", { kind: "meeting", title: "Design review" }),
        st(at(13), 20, "Chrome", { titles: ["YouTube", "Watch Lo-fi beats"] }),
        st(at(15), 40, "Chrome", { titles: ["YouTube", "Watch Keynote 2024"] }),
        other(st(at(10), 30, "Chrome", { titles: ["Reddit", "r/typescript"] })),
        other(st(at(12), 30, "Figma")),
      ],
      () => "unused",
    );
    expect(notes.get("2024-03-14")).toEqual({ meetings: 2, watched: "Keynote 2024" });
    // a break on a social site is no watching, and a day with neither has no notes
    expect(notes.has("2024-03-15")).toBe(false);
  });

  test.each([
    [14 * M, "~14 min"],
    [17 * M, "~15 min"],
    [18 * M, "~20 min"],
    [62 * M, "~1 h 0 min"],
  ])("story duration %d", (ms, want) => expect(storyDuration(ms)).toBe(want));

  test.each([
    [0.4, "under a minute"],
    [44.6, "45 min"],
    [59.6, "1 h 0 min"],
    [119.6, "2 h 0 min"],
    [150, "2 h 30 min"],
  ])("month duration of %d minutes", (m, want) => expect(monthDuration(m)).toBe(want));
});

describe("connected apps in Settings", () => {
  test("the catalogue is read from any of its shapes, item by item", () => {
    const want = [
      { id: "slack", name: "Slack" },
      { id: "zoom", name: "zoom" },
    ];
    const items = [{ slug: "slack", name: "Slack" }, { id: "zoom" }, { name: "No id" }, { slug: "slack", name: "Again" }, null];
    expect(parseToolkits(items)).toEqual(want);
    expect(parseToolkits({ items })).toEqual(want);
    expect(parseToolkits({ toolkits: items })).toEqual(want);
    expect(parseToolkits({ other: items })).toEqual([]);
  });

  test.each([
    ["Your sign-in expired. Sign in again.", "Sign in again to see connected apps.", false],
    ["Can't reach Vory. Check the connection.", "Can’t reach Vory. Check the connection.", true],
    ["The service is down.", "Couldn’t load connected apps.", true],
  ])("a list that failed with %j", (error, line, retry) => expect(connectedAppsProblem(error)).toEqual({ line, retry }));
});
