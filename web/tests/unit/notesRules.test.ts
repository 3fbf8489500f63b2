// @vitest-environment jsdom
import { describe, expect, test } from "vitest";
import { badgeText, filterBlocks, readAttachment, sizeText, uploadError, uploadLink, fileOpenPath } from "../../src/panel/editor/rules";
import { comingUp, draftFor, keptFolder, linkedEvent, parseFolders, copyNotesText, loadRetryDelay, meetingPhase, mergeLive, normaliseDrafts, parseTranscript, peopleLine, reconcile, saveRetryDelay, sentTo, shareHtml, shareText, type Draft } from "../../src/panel/notes/rules";

const NOW = Date.parse("2026-03-02T15:00:00Z");
const ago = (min: number) => new Date(NOW - min * 60_000).toISOString();

describe("meeting phase", () => {
  test.each([
    ["summary wins", { summary: "Done", status: "recording" }, false, null, "ready"],
    ["live", { status: "ended" }, true, null, "recording"],
    ["no details", null, false, null, "loading"],
    ["recording 1 h ago", { status: "recording", started_at: ago(60) }, false, null, "recording"],
    ["still marked recording after 5 h", { status: "recording", started_at: ago(300) }, false, null, "none"],
    ["processing flag", { status: "done", processing: true, ended_at: ago(600) }, false, null, "writing"],
    ["ended 5 min ago", { status: "ended", ended_at: ago(5) }, false, null, "writing"],
    ["seen finishing 20 min ago", { status: "recording", started_at: ago(90) }, false, NOW - 20 * 60_000, "stalled"],
    ["ended 3 h ago", { status: "ended", ended_at: ago(180) }, false, null, "stalled"],
    ["ended 2 days ago", { status: "ended", ended_at: ago(2880) }, false, null, "none"],
    ["done long ago without summary", { status: "done", ended_at: ago(120) }, false, null, "none"],
  ])("%s", (_, d, live, seen, want) => {
    expect(meetingPhase(d, live, seen, NOW)).toBe(want);
  });
});

describe("list, drafts, reconcile", () => {
  test("the live recording is marked or added, live rows first", () => {
    const rows = [{ id: "a" }, { id: "b" }];
    expect(mergeLive(rows, { state: "recording", session_id: "b", title: null, platform: null, started_at_ms: 1 }).map((r) => [r.id, r.live])).toEqual([
      ["b", true],
      ["a", false],
    ]);
    expect(mergeLive(rows, { state: "starting", session_id: "new", title: "Standup", platform: "zoom", started_at_ms: 5 })[0]).toMatchObject({ id: "new", title: "Standup", live: true });
    expect(mergeLive(rows, { state: "idle", session_id: "a", title: null, platform: null, started_at_ms: null }).every((r) => !r.live)).toBe(true);
  });

  test("drafts: empty ones dropped, newest first, at most 50", () => {
    const d = (i: number, over: Partial<Draft> = {}): Draft => ({ id: `d${i}`, title: `t${i}`, html: "", created_at: i, updated_at: i, ...over });
    const list = [d(1, { title: "", html: "<p></p>" }), d(2, { title: "", html: "<p><img src=x></p>" }), ...Array.from({ length: 60 }, (_, i) => d(i + 3))];
    const out = normaliseDrafts(list);
    expect(out).toHaveLength(50);
    expect(out[0].id).toBe("d62");
    expect(out.some((x) => x.id === "d1")).toBe(false);
    expect(normaliseDrafts([d(2, { title: "", html: "<p><img src=x></p>" })])).toHaveLength(1);
  });

  test.each([
    ["typed since opening wins and is saved", "<p>S</p>", null, "<p>T</p>", { html: "<p>T</p>", save: true, dropLocal: false }],
    ["a local copy that differs is taken and saved", "<p>S</p>", { html: "<p>L</p>", at: 1, blind: false }, null, { html: "<p>L</p>", save: true, dropLocal: false }],
    ["typed blind while offline goes before the server's", "<p>S</p>", { html: "<p>T</p>", at: 1, blind: true }, null, { html: "<p>T</p><p>S</p>", save: true, dropLocal: false }],
    ["blind text the server already begins with is not doubled", "<p>T</p><p>S</p>", { html: "<p>T</p>", at: 1, blind: true }, null, { html: "<p>T</p>", save: true, dropLocal: false }],
    ["an equal local copy is dropped", "<p>S</p>", { html: "<p>S</p>", at: 1, blind: false }, null, { html: "<p>S</p>", save: false, dropLocal: true }],
    ["nothing local: the server's", "<p>S</p>", null, null, { html: "<p>S</p>", save: false, dropLocal: false }],
  ])("%s", (_, server, local, typed, want) => {
    expect(reconcile(server, local, typed)).toEqual(want);
  });

  test("back-off of loads and saves", () => {
    expect([1, 2, 3, 4, 5, 8, 9, 20].map(loadRetryDelay)).toEqual([2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000]);
    expect([1, 2, 5, 6].map(saveRetryDelay)).toEqual([1000, 2000, 16000, null]);
  });
});

describe("transcript", () => {
  test.each([
    ["names with times before or after", "[0:01] Ana: Hi\n(1:02:03) Ben: Hello\nCarl [1:05]: Yo\nand more", [["Ana", "0:01", "Hi"], ["Ben", "1:02:03", "Hello"], ["Carl", "1:05", "Yo\nand more"]]],
    ["the user's own turns read You", "Ada Lovelace: one\nBen: two\nada: three", [["You", null, "one"], ["Ben", null, "two"], ["You", null, "three"]]],
  ])("%s", (_, text, want) => {
    expect(parseTranscript(text, { name: "Ada Lovelace" })?.map((t) => [t.speaker, t.time, t.text])).toEqual(want);
  });

  test("half the lines with a speaker, or more than 12 speakers, stay plain", () => {
    expect(parseTranscript("Ana: hi\nsome words\nBen: yo\nmore words")).toBeNull();
    expect(parseTranscript(Array.from({ length: 13 }, (_, i) => `P${i}: x`).join("\n"))).toBeNull();
  });
});

describe("copy and people", () => {
  test("copied notes", () => {
    expect(copyNotesText({ title: "Sync", when: "Mon 2 Mar, 15:00", people: "Ana and Ben", summary: "All good.", items: ["Ship it"], notes: "- mine" })).toBe(
      "# Sync\n\nMon 2 Mar, 15:00 · Ana and Ben\n\n## Summary\n\nAll good.\n\n## Action items\n\n- Ship it\n\n## My notes\n\n- mine\n",
    );
    expect([["Ana Smith"], ["Ana", "Ben"], ["Ana", "Ben", "Carl"], ["A", "B", "C", "D"]].map(peopleLine)).toEqual(["Ana", "Ana and Ben", "Ana, Ben and 1 more", "A, B and 2 more"]);
  });
});

describe("editor", () => {
  const el = (html: string) => {
    const d = document.createElement("div");
    d.innerHTML = html;
    return d.firstElementChild as HTMLElement;
  };
  test("stored attachments read back", () => {
    expect(readAttachment(el('<figure class="vory-note-image" data-width="50" data-upload="failed"><img src="/api/v1/files/7/content"><figcaption>Board</figcaption></figure>'))).toMatchObject({ kind: "image", name: "Board", width: 80, src: "/api/v1/files/7/content" });
    expect(readAttachment(el('<figure class="vory-note-image" style="width:240.6px;max-width:100%" data-file-name="x.png"><img src="a"><figcaption></figcaption></figure>'))).toMatchObject({ width: 241, name: "x.png", type: "application/octet-stream" });
    expect(
      readAttachment(el('<a class="vory-note-file" href="/f/1" data-file-size="2048" data-file-type="application/pdf" data-file-id="f1"><span class="vory-note-file__meta"><span class="vory-note-file__name">Plan.pdf</span></span></a>')),
    ).toEqual({ kind: "file", src: "/f/1", name: "Plan.pdf", size: 2048, type: "application/pdf", fileId: "f1", attachmentId: null, width: null });
  });

  test("size and badge texts", () => {
    expect([0, 1023, 1024, 1536, 1_048_575, 1_048_576, 26_214_400].map(sizeText)).toEqual(["0 B", "1023 B", "1.0 KB", "1.5 KB", "1024.0 KB", "1.0 MB", "25.0 MB"]);
    expect(["report.pdf", "archive.tar.gz", "README", "x.verylongext", "trailing."].map(badgeText)).toEqual(["PDF", "GZ", "README", "VERYLO", "FILE"]);
  });

  test.each([
    ["", 10],
    ["li", ["Bullet list", "Numbered list", "Divider"]],
    ["HEAD", ["Heading 1", "Heading 2", "Heading 3"]],
    ["zz", []],
  ])("/ menu for %j", (q, want) => {
    const got = filterBlocks(q as string).map((b) => b.label);
    if (typeof want === "number") expect(got).toHaveLength(want);
    else expect(got).toEqual(want);
  });

  test("upload answers and failures", () => {
    expect(uploadLink({ file_id: "a b/c" }, 10)).toEqual({ link: "/api/v1/files/a%20b%2Fc/content", fileId: "a b/c" });
    expect(uploadLink({ fileId: "x", url: "https://files/x" }, 10)).toEqual({ link: "https://files/x", fileId: "x" });
    expect(uploadLink({ src: "data:image/png;base64,AA" }, 100)).toEqual({ link: "data:image/png;base64,AA", fileId: null });
    expect(uploadLink({ src: "data:image/png;base64,AA" }, 3 * 1024 * 1024)).toBeNull();
    expect(uploadLink({}, 1)).toBeNull();
    expect(["unknown command notes_image_upload", "Request too large", "Can't reach Vory. Check the connection.", "Sign in to Vory first.", "boom"].map(uploadError)).toEqual([
      "Uploading isn’t available in this version of Vory",
      "That file is too large to upload",
      "You’re offline",
      "Sign in to upload",
      "Couldn’t upload",
    ]);
    expect(["/files/1", "https://x.test/api/v1/files/2/content?s=1", "https://x.test/other", "data:x", "javascript:alert(1)"].map(fileOpenPath)).toEqual(["/files/1", "/api/v1/files/2/content?s=1", null, null, null]);
  });
});

describe("sharing by e-mail", () => {
  const input = { title: "", date: "Mon 2 Mar", time: "10:00", participants: ["Ana", "Ben"], summary: "All good.", items: [{ text: "Send <deck>", owner: "Ana", due: "2026-03-05", priority: "high" }], decisions: [{ text: "Ship", by: "Ben" }], risks: [], questions: ["Budget?"] };
  test("the plain text carries its sections with ruled headings and the signature", () => {
    const rule = "-".repeat(40);
    expect(shareText(input)).toBe(
      `Meeting Meeting Notes\n\nMon 2 Mar at 10:00\n\nParticipants: Ana, Ben\n\nSUMMARY\n${rule}\nAll good.\n\nACTION ITEMS\n${rule}\n1. Send <deck> (due 2026-03-05)\n\nDECISIONS\n${rule}\n- Ship\n\nOPEN QUESTIONS\n${rule}\n- Budget?\n\n--\nSent via Vory`,
    );
  });
  test("the HTML escapes what it quotes and lays out the item table", () => {
    const html = shareHtml(input, null);
    expect(html).toContain("Send &lt;deck&gt;");
    expect(html).not.toContain("<deck>");
    for (const col of ["#", "Action Item", "Owner", "Due", "Priority", "By"]) expect(html).toContain(`>${col}</th>`);
    expect([sentTo(["Ana"]), sentTo(["Ana", "Ben"]), sentTo(["Ana", "Ben", "Cy"])]).toEqual(["Sent to Ana", "Sent to Ana and Ben", "Sent to Ana and 2 others"]);
  });
});

describe("coming up and folders", () => {
  const now = Date.UTC(2026, 4, 4, 9, 0);
  const min = 60_000;
  test("the next events: soonest first, started ones kept for ten minutes, at most n", () => {
    const list = [
      { key: "late", title: "Retro", start_ms: now + 90 * min },
      { key: "gone", title: "Standup", start_ms: now - 11 * min },
      { key: "now", title: "Design crit", start_ms: now - 9 * min },
      { key: "soon", title: "  ", start_ms: now + 5 * min },
      { key: "later", title: "1:1", start_ms: now + 300 * min },
    ];
    expect(comingUp(list, now, 3)).toEqual([
      { key: "now", title: "Design crit", start_ms: now - 9 * min },
      { key: "soon", title: "Untitled event", start_ms: now + 5 * min },
      { key: "late", title: "Retro", start_ms: now + 90 * min },
    ]);
    expect(comingUp(undefined, now, 4)).toEqual([]);
  });

  test("a draft is found by the event it was started from", () => {
    const d = (id: string, linked?: unknown): Draft => ({ id, title: "", html: "", created_at: 1, updated_at: 1, linked });
    const drafts = [d("a"), d("b", { key: "ev-1", title: "Retro", start_ms: 5 }), d("c", { key: 7 })];
    expect(draftFor(drafts, "ev-1")?.id).toBe("b");
    expect(draftFor(drafts, "ev-2")).toBeNull();
    expect(linkedEvent(drafts[2])).toBeNull();
  });

  test("folders: bad rows skipped, and a chosen folder that is gone resets the filter", () => {
    const folders = parseFolders([{ id: "f1", name: "Sales", meeting_count: 3 }, { id: "f1", name: "Again" }, { id: 2, name: "Hiring" }, { name: "No id" }, null, { id: "f3", name: 5 }]);
    expect(folders).toEqual([
      { id: "f1", name: "Sales", meeting_count: 3 },
      { id: "2", name: "Hiring", meeting_count: 0 },
    ]);
    expect(keptFolder("f1", folders)).toBe("f1");
    expect(keptFolder("f9", folders)).toBeNull();
    // before the folders load, the choice stands
    expect(keptFolder("f9", undefined)).toBe("f9");
  });
});
