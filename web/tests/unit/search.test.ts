import { describe, expect, test } from "vitest";
import { assembleSections, mailResults, taskResults } from "../../src/panel/search/results";
import { asksNextMeeting, clipMeta, dateGroup, groupByDate, isWeatherQuery, linkLabel, linkPlace, mergeFileHits, nextMeeting, noResultHints, noResultSentence, parseClips, prepareDraft, quickAnswer, answerDraftFor, videoType, type Hit, type UpcomingEvent } from "../../src/panel/search/rules";

const clip = (text: string, kind = "text", over: object = {}) => ({ text, kind, title: null, width: null, height: null, ...over });

describe("clip typing", () => {
  test.each([
    ["#1a2b3c", "color"],
    ["#abc", "color"],
    ["#abcd", "color"],
    ["#aabbccdd", "color"],
    ["#abcde", "text"],
    ["rgb(255, 0, 10)", "color"],
    ["rgb(255 0 10 / 50%)", "color"],
    ["rgba(10%, 20%, 30%, 0.5)", "color"],
    ["rgb(300, 0, 0)", "text"],
    ["rgb(10%, 0, 0)", "text"],
    ["rgb(101%, 0%, 0%)", "text"],
    ["rgba(0, 0, 0, 2)", "text"],
    ["hsl(120, 50%, 50%)", "color"],
    ["hsla(400, 50%, 50%, 1)", "text"],
    ["hsl(120, 50, 50%)", "text"],
    [`rgb(${"0".repeat(30)}, 0, 0)`, "text"],
    ["ada@example.com", "email"],
    ["mailto:ada@example.com", "email"],
    ["https://example.com/a", "link"],
    ["see https://example.com", "text"],
    ["/home/ada/report.pdf", "file"],
    ["/home/ada/a.txt\n/home/ada/b.txt", "file"],
    ["just words", "text"],
  ])("%s is %s", (text, type) => expect(clipMeta(clip(text)).type).toBe(type));

  test("images, files and code get their labels", () => {
    expect(clipMeta(clip("", "image", { width: 640, height: 480 })).label).toBe("Image (640×480)");
    expect(clipMeta(clip("", "image", { width: 640, height: 480 }), { title: "Invoice" }).label).toBe("Invoice");
    expect(clipMeta(clip("", "image")).label).toBe("Image");
    expect(clipMeta(clip("/a/one.txt\n/a/two.txt")).label).toBe("2 files");
    expect(clipMeta(clip("/a/one.txt")).label).toBe("one.txt");
    expect(clipMeta(clip("const x = 1", "code")).code).toBe(true);
  });

  test.each([
    ["https://x.com/ada/status/123", "Post by @ada"],
    ["https://twitter.com/ada", "@ada on X"],
    ["https://gist.github.com/ada/abc", "Gist by ada"],
    ["https://meet.google.com/abc-defg-hij", "Google Meet · abc-defg-hij"],
    ["https://us02web.zoom.us/j/123456789", "Zoom meeting · 123456789"],
    ["https://zoom.us/rec/share/xyz", "Zoom recording"],
    ["https://teams.microsoft.com/l/meetup-join/19%3a", "Teams meeting"],
    ["https://acme.slack.com/archives/C01/p1700", "Slack message"],
    ["https://acme.slack.com/archives/C01", "Slack channel"],
    ["https://drive.google.com/drive/folders/abc", "Google Drive folder"],
    ["https://docs.google.com/spreadsheets/d/abc/edit", "Google Sheet"],
    ["https://www.figma.com/board/abc/Retro", "FigJam"],
    ["https://www.figma.com/design/abc/Landing-page", "Landing page file"],
    ["https://www.youtube.com/watch?v=1", "YouTube video"],
    ["https://www.linkedin.com/in/ada-lovelace", "Ada lovelace on LinkedIn"],
    ["https://example.com/docs/guide/intro", "example.com/docs/guide"],
  ])("%s reads %s", (url, label) => expect(linkLabel(url)).toBe(label));

  test("clip rows with missing fields or a repeated id are skipped", () => {
    const rows = parseClips([{ id: 1, text: "a", kind: "text", pinned: false, at_ms: 1 }, { id: 1, text: "dup" }, { id: "2", text: "b" }, { text: "no id" }, null]);
    expect(rows.map((r) => r.text)).toEqual(["a"]);
  });
});

describe("date groups", () => {
  const now = new Date(2024, 2, 14, 15, 0).getTime(); // Thursday
  test.each([
    [new Date(2024, 2, 14, 0, 5).getTime(), false, "Today"],
    [new Date(2024, 2, 13, 23, 59).getTime(), false, "Yesterday"],
    [new Date(2024, 2, 11, 9).getTime(), false, "Monday"],
    [new Date(2024, 2, 7, 9).getTime(), false, "7 Mar"],
    [new Date(2023, 11, 24, 9).getTime(), false, "24 Dec 2023"],
    [new Date(2023, 11, 24, 9).getTime(), true, "Pinned"],
  ])("%s", (ms, pinned, label) => expect(dateGroup(ms, now, pinned, "en-GB")).toBe(label));

  test("pinned clips head the list whatever their date", () => {
    const items = [
      { at: now, pinned: false },
      { at: now - 86_400_000, pinned: true },
    ];
    expect(groupByDate(items, (i) => i.at, (i) => i.pinned, now, "en-GB").map((g) => g.label)).toEqual(["Pinned", "Today"]);
  });
});

describe("queries", () => {
  test.each([
    ["next meeting", true],
    ["my upcoming calls", true],
    ["soonest appointments", true],
    ["meetings today", true],
    ["agenda?", true],
    ["what's next", true],
    ["next", true],
    ["nex", false],
    ["meeting notes", false],
    ["next steps for the call", false],
  ])("%s asks for the next meeting: %s", (q, want) => expect(asksNextMeeting(q)).toBe(want));

  test.each([
    ["what's the weather in Paris", true],
    ["how's the forecast tomorrow", true],
    ["will it rain", true],
    ["is it going to snow today", true],
    ["weather station api", false],
    ["12 * 4", false],
  ])("%s is a weather question: %s", (q, want) => expect(isWeatherQuery(q)).toBe(want));

  const NOW = Date.UTC(2024, 2, 14, 10, 0);
  const ev = (over: Partial<UpcomingEvent>): UpcomingEvent => ({ key: "k", title: "t", start_ms: NOW + 3_600_000, end_ms: null, all_day: false, declined: false, join_url: null, platform: null, ...over });
  test("the next meeting is the running or coming one, not declined or all-day", () => {
    const events = [
      ev({ key: "over", start_ms: NOW - 3_600_000, end_ms: NOW - 60_000 }),
      ev({ key: "allday", start_ms: NOW - 60_000, all_day: true }),
      ev({ key: "declined", start_ms: NOW + 60_000, declined: true }),
      ev({ key: "later", start_ms: NOW + 7_200_000 }),
      ev({ key: "started", start_ms: NOW - 9 * 60_000 }),
    ];
    expect(nextMeeting(events, NOW)?.key).toBe("started");
    expect(nextMeeting(events.filter((e) => e.key !== "started"), NOW)?.key).toBe("later");
    expect(nextMeeting([ev({ key: "stale", start_ms: NOW - 11 * 60_000 })], NOW)).toBeNull();
  });

  test.each([
    [{ signedIn: true, activity: true }, "No match in your meetings, mail, tasks, screen activity, clipboard, dictations or chosen folders on this computer. Connected apps are not searched here."],
    [{ signedIn: false, activity: false }, "No match in your meetings, clipboard, dictations or chosen folders on this computer. Mail and connected apps are not searched here."],
  ])("no-result sentence %j", (o, want) => expect(noResultSentence(o)).toBe(want));

  test.each([
    // Both sources missing: both hints under All, only the one that matters under a kind.
    [{ folders: 0, history: false, filter: "all" }, ["No folders chosen", "Clipboard history is off"]],
    [{ folders: 0, history: false, filter: "file" }, ["No folders chosen"]],
    [{ folders: 0, history: false, filter: "clip" }, ["Clipboard history is off"]],
    [{ folders: 0, history: false, filter: "dictation" }, []],
    [{ folders: 2, history: true, filter: "all" }, []],
  ])("no-result hints %j", (o, want) => expect(noResultHints(o).map((h) => h.title)).toEqual(want));
});

describe("quick answers and hits", () => {
  test("calc, currency and weather answers read as shown; others are dropped", () => {
    expect(quickAnswer({ kind: "calc", input: "2+2", result: "4", value: 4 }, "en-US")).toMatchObject({ shown: "4", copy: "4" });
    expect(quickAnswer({ kind: "calc", input: "1/3", result: "0.333", value: 1 / 3 }, "en-US")?.shown).toBe("0.3333333333");
    expect(quickAnswer({ kind: "calc", input: "x", result: "2e+15", value: 2e15 }, "en-US")?.shown).toBe("2000000000000000");
    // An approximate result keeps its mark on the line; the copied number goes without it.
    expect(quickAnswer({ kind: "calc", input: "1/3", result: "≈ 0.3333333333", value: 0.3333333333 }, "en-US")).toMatchObject({ shown: "≈ 0.3333333333", copy: "0.3333333333" });
    expect(quickAnswer({ kind: "calc", input: "2^1000", result: "≈ 1.071508607E301", value: 1.0715086071862673e301 }, "en-US")?.shown).toBe("≈ 1.0715086071862673e+301");
    expect(quickAnswer({ kind: "currency", value: 92.456, to: "EUR" }, "en-US")?.shown).toBe("92.46 EUR");
    const w = quickAnswer({ kind: "weather", city: "Paris", temp: 12, unit: "°C", condition: "Cloudy", days: [{ label: "Today", hi: 14, lo: 8, rain: 30 }] });
    expect(w).toMatchObject({ shown: "Paris 12°C", copy: "Paris: 12°C, Cloudy. Today 14°/8°, rain 30%" });
    expect(quickAnswer({ kind: "time", result: "x" })).toBeNull();
    expect(quickAnswer(null)).toBeNull();
  });

  test("a file found by both searches appears once", () => {
    const h = (source: string, reference: string): Hit => ({ source, reference, title: reference, snippet: "", at_ms: 0, exact: false });
    const merged = mergeFileHits([h("file", "/a.txt"), h("clip", "1")], [h("file", "/a.txt"), h("file", "/b.txt"), h("file", "/b.txt")]);
    expect(merged.map((x) => x.reference)).toEqual(["/a.txt", "1", "/b.txt"]);
  });
});

describe("drafts handed to Ask", () => {
  const base = { text: "", snippet: "", title: "", at: 0 };
  test.each([
    ["a file is named by its file name", { ...base, kind: "file", text: "Q3 revenue", path: "/home/ada/Reports/q3.pdf", app: "Files" }, "“Q3 revenue” (from q3.pdf)\n\n"],
    ["a meeting by its title", { ...base, kind: "meeting", text: "we agreed to ship", title: "Weekly sync" }, "“we agreed to ship” (from the meeting Weekly sync)\n\n"],
    ["a clip by its app", { ...base, kind: "clip", text: "hello", app: "Slack" }, "“hello” (from Slack)\n\n"],
    ["a dictation without an app by its kind", { ...base, kind: "dictation", text: "send the deck", app: null }, "“send the deck” (from dictation)\n\n"],
  ])("%s", (_, r, want) => expect(answerDraftFor(r)).toBe(want));

  test("quotes are cut at 600 characters, counting characters not UTF-16 units", () => {
    const draft = answerDraftFor({ ...base, kind: "clip", text: "😀".repeat(700), app: "Notes" });
    expect(Array.from(draft.slice(1, draft.indexOf("”")))).toHaveLength(600);
  });

  test("an activity hit names the app and the local date and time", () => {
    const at = new Date(2026, 2, 4, 15, 7).getTime();
    const draft = answerDraftFor({ ...base, kind: "activity", snippet: "Invoice 4411 approved", app: "Firefox", at }, "en-GB");
    expect(draft).toBe(`“Invoice 4411 approved” (on screen in Firefox, ${new Date(at).toLocaleString("en-GB", { dateStyle: "medium", timeStyle: "short" })})\n\n`);
    expect(draft).toContain("2026");
  });

  test("an event's preparation", () => expect(prepareDraft("Board review")).toBe("Help me prepare for “Board review”: who is in it, what we last discussed and what is open."));
});

describe("the result pane", () => {
  test.each([
    ["C:\\clips\\talk.MOV", "video/quicktime"],
    ["/home/a/b.m4v", "video/x-m4v"],
    ["clip.webm", "video/webm"],
    ["clip.mp4", "video/mp4"],
    ["photo.png", null],
    ["noext", null],
  ])("%s plays as %s", (path, type) => expect(videoType(path)).toBe(type));
  test("a link preview names host and path", () => {
    expect(linkPlace("https://www.example.com/")).toBe("example.com");
    expect(linkPlace("https://github.com/acme/app/pull/42?x=1")).toBe("github.com/acme/app/pull/42");
    expect(linkPlace("not a url")).toBe("not a url");
  });
});

describe("sections of a query's results", () => {
  const NOW = Date.parse("2026-03-02T10:00:00Z");
  const base = { query: "plan", filter: "all" as const, typeFilter: "all", limit: 150, visibleClips: [], byClip: new Map(), hidden: new Set<number>(), ocr: {}, origins: {}, dictations: [], hits: [] as Hit[], activityHits: [], remote: { mail: [], tasks: [] }, meetings: [], upcoming: [], quick: null, now: NOW };
  const hit = (source: string, reference: string, at_ms = 0): Hit => ({ source, reference, title: `t ${reference}`, snippet: `s ${reference}`, at_ms, exact: false }) as Hit;

  test("the answer and the next meeting come first, then the kinds in their order, five at most each", () => {
    const hits = [...Array.from({ length: 7 }, (_, i) => hit("dictation", `d${i}`)), hit("file", "/docs/plan.txt"), hit("narrative", "m1#3"), hit("narrative", "m1:9"), hit("clip", "4")];
    const upcoming = [{ key: "e1", title: "Plan review", start_ms: NOW + 3_600_000, end_ms: NOW + 7_200_000, all_day: false, declined: false } as UpcomingEvent];
    const quick = { shown: "4", copy: "4", note: null, kind: "calc" } as never;
    const out = assembleSections({ ...base, query: "next meeting", hits, upcoming, quick, meetings: [{ id: "m1", title: "Planning", at: 5 }] });
    expect(out.map((s) => s.kind)).toEqual(["quick", "event", "meeting", "clip", "dictation", "file"]);
    expect(out.find((s) => s.kind === "dictation")!.items).toHaveLength(5);
    // one row per meeting, named from the meeting list
    expect(out.find((s) => s.kind === "meeting")!.items.map((r) => [r.id, r.title])).toEqual([["m1", "Planning"]]);
    expect(out.find((s) => s.kind === "file")!.items[0].path).toBe("/docs/plan.txt");
  });

  test("a single kind shows only that kind, and a deleted clip stays hidden", () => {
    const out = assembleSections({ ...base, filter: "clip", hits: [hit("clip", "4"), hit("clip", "5"), hit("dictation", "d1")], hidden: new Set([5]) });
    expect(out.map((s) => [s.kind, s.items.map((r) => r.id)])).toEqual([["clip", ["4"]]]);
  });

  test("without a query the history lists share the drawn window", () => {
    const clips = Array.from({ length: 3 }, (_, i) => ({ id: i + 1, text: `clip ${i}`, kind: "text", app: null, pinned: false, at_ms: NOW - i, title: null, width: null, height: null }));
    const dictations = Array.from({ length: 3 }, (_, i) => ({ id: i + 1, raw: `said ${i}`, cleaned: "", app: null, at_ms: NOW - i }));
    const out = assembleSections({ ...base, query: "", limit: 4, visibleClips: clips, dictations });
    expect(out.map((s) => [s.kind, s.items.length])).toEqual([
      ["clip", 3],
      ["dictation", 1],
    ]);
    expect(out[1].items[0].text).toBe("said 0");
  });
});

describe("mail and task results from the backend's searches", () => {
  test("a thread is named by its thread id and subject; one without an id is left out", () => {
    const out = mailResults([{ thread_id: "th1", id: "m9", subject: "Budget", snippet: "numbers" }, { id: "m2", title: "Old", snippet: null }, { subject: "no id" }]);
    expect(out.map((r) => [r.key, r.id, r.title, r.snippet])).toEqual([
      ["mail-th1", "th1", "Budget", "numbers"],
      ["mail-m2", "m2", "Old", ""],
    ]);
  });

  test("a task needs an id and a title; its description is the snippet", () => {
    const out = taskResults([{ id: 7, title: "Ship", description: "v2" }, { id: "t2", title: "Plan" }, { id: "t3" }, { title: "no id" }]);
    expect(out.map((r) => [r.key, r.id, r.title, r.snippet])).toEqual([
      ["task-7", "7", "Ship", "v2"],
      ["task-t2", "t2", "Plan", ""],
    ]);
  });
});
