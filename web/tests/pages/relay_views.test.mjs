// The views on the real native commands: `vory --headless`, signed in through its keyring, talks to a
// stand-in backend and chat service on 127.0.0.1, and its `ask:event`s come back to the page through the relay.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { execFileSync, spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { SHOTS as shots, openPage, pageSuite, panelAnswers, pasteFiles, waitFor } from "./harness.mjs";
import { haveKeyring, haveVory, startRelay } from "./relay.mjs";

const suite = pageSuite(before, after);
const sse = (o) => `data: ${JSON.stringify(o)}\n\n`;

// The backend and chat service in one: sign-in, uploads and a scripted answer stream. `routes(req, path,
// body)` answers first when it returns {status, json} or {stream: [event texts]}; "hold" leaves the request open.
function startBackend() {
  const seen = { uploads: [], streams: [], requests: [] };
  let script = [];
  let routes = () => undefined;
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const body = Buffer.concat(chunks);
      const path = req.url.split("?")[0];
      seen.requests.push({ method: req.method, url: req.url, body: body.toString("utf8") });
      const routed = routes(req, path, body);
      if (routed === "hold") return;
      if (routed?.stream) {
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        for (const step of routed.stream) res.write(step);
        return res.end();
      }
      if (routed) {
        res.writeHead(routed.status ?? 200, { "Content-Type": "application/json" });
        return res.end(JSON.stringify(routed.json ?? {}));
      }
      if (req.method === "GET" && path === "/api/v1/auth/session") {
        res.writeHead(200, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({ data: { id: "u-1", email: "ada@example.com", name: "Ada" } }));
      }
      if (req.method === "POST" && path === "/api/v1/files/upload") {
        seen.uploads.push(body.toString("latin1"));
        res.writeHead(200, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({ file_id: `file-${seen.uploads.length}` }));
      }
      if (req.method === "POST" && path === "/api/v1/chat/stream") {
        seen.streams.push(JSON.parse(body.toString("utf8")));
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        for (const step of script) {
          if (typeof step === "number") await new Promise((r) => setTimeout(r, step));
          else if (step === "hold") return req.socket.once("close", () => (seen.closed = (seen.closed ?? 0) + 1));
          else res.write(step);
        }
        return res.end();
      }
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end("{}");
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({
        origin: `http://127.0.0.1:${server.address().port}`,
        seen,
        script: (s) => (script = s),
        routes: (r) => (routes = r),
        close: () => new Promise((r) => (server.closeAllConnections(), server.close(r))),
      }),
    ),
  );
}

// The program's store, read and written from outside as another process would.
const sqlite = (db, sql) => execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, sql], { encoding: "utf8" }).trim();

// Another process holding the store's write lock: a write of the program waits out its busy timeout and fails.
async function holdWriteLock(db) {
  const child = spawn("sqlite3", [db], { stdio: ["pipe", "ignore", "ignore"] });
  // It waits for the lock as long as the program would, so a probe or a write of the program in between does not stop it.
  child.stdin.write(".timeout 5000\nBEGIN IMMEDIATE;\n");
  const locked = () => {
    try {
      execFileSync("sqlite3", [db, "BEGIN IMMEDIATE; ROLLBACK;"], { stdio: "ignore" });
      return false;
    } catch {
      return true;
    }
  };
  await waitFor(locked, { timeout: 10_000, step: 50 });
  return { release: () => new Promise((r) => (child.once("exit", r), child.stdin.end("ROLLBACK;\n"))) };
}

// FNV-1a over the UTF-8 bytes, 32 bits, in base 36: the key of a judged case.
function fnv1a36(text) {
  let h = 2166136261;
  for (const byte of Buffer.from(text, "utf8")) {
    h ^= byte;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(36);
}

const ASK_COMMANDS = ["ask_send", "ask_cancel", "ask_approve", "attach_bytes", "attach_upload", "attach_forget"];

const skip = (!haveVory() && "vory is not built") || (!haveKeyring() && "no keyring tools");

describe("views through the relay to vory --headless", { skip }, () => {
  let backend;
  let relay;
  before(async () => {
    backend = await startBackend();
    relay = startRelay({ backend: backend.origin, token: "tok-relay" });
    await waitFor(async () => (await relay.send("snapshot").catch(() => null))?.auth?.status === "signed_in", { timeout: 20_000, step: 200 });
  });
  // The backend goes first, so requests it holds open end before the program is asked to quit.
  after(async () => {
    await backend?.close();
    await relay?.close();
  });
  beforeEach(() => backend.routes(() => undefined));

  const openAsk = async () => {
    const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, {
      answers: panelAnswers({ panel_set_size: "expanded", ask_top_apps: [], ask_context: null, prefs_get: { prefs: { ask_sees_screen: false }, locks: {} } }),
      kv: { "ui.onboarded": "1" },
      viewport: { width: 480, height: 640 },
      relay,
      relayed: ASK_COMMANDS,
      relayedEvents: ["ask:event", "ask:ready"],
    });
    await p.page.getByRole("textbox", { name: "Question" }).waitFor();
    return p;
  };

  test("a pasted PNG uploads once and the streamed answer comes back through the program", async () => {
    backend.script([sse({ type: "meta", thread_id: "th-9" }), sse({ type: "text", text: "It is a black " }), 30, sse({ type: "text", text: "rectangle." })]);
    const p = await openAsk();
    const box = p.page.getByRole("textbox", { name: "Question" });
    await box.focus();
    await pasteFiles(p.page, 'textarea[aria-label="Question"]', [{ name: "shot.png", type: "image/png", png: [40, 20] }]);
    await p.page.locator('[data-chip="ready"]').waitFor({ timeout: 10_000 });
    assert.equal(backend.seen.uploads.length, 1);
    assert.match(backend.seen.uploads[0], /filename="shot\.png"/);

    await box.fill("What is in this picture?");
    await box.press("Enter");
    await p.page.getByText("It is a black rectangle.").waitFor({ timeout: 10_000 });
    const turn = p.page.locator("[data-turn]").last();
    await waitFor(async () => (await turn.getAttribute("data-status")) === "done", { timeout: 10_000 });
    await turn.getByText("shot.png").waitFor();
    assert.equal(backend.seen.streams.length, 1);
    assert.equal(backend.seen.streams[0].message, "What is in this picture?");
    assert.deepEqual(backend.seen.streams[0].file_ids, ["file-1"]);
    // The question reuses the upload of the chip instead of sending the picture again.
    assert.equal(backend.seen.uploads.length, 1);
    await p.page.screenshot({ path: join(shots, "ask-relay.png") });
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });

  test("a question streams text, a step and a widget; approving its card continues the answer after a blank line", async () => {
    backend.script([
      sse({ type: "meta", thread_id: "th-1" }),
      sse({ type: "tool_call", tool_name: "check_calendar" }),
      sse({ type: "text", text: "You are free at noon." }),
      sse({ type: "tool_result", tool_name: "weather", ok: true, view: { kind: "weather", city: "Lisbon", temp: 21, unit: "°C", condition: "Clear", days: [{ label: "Today", hi: 23, lo: 15, rain: 0 }] } }),
      sse({ type: "approval_required", run_id: "run-7", thread_id: "th-1", actions: [{ tool_use_id: "tu-1", tool_name: "calendar_create_event", summary: "Lunch", app: "", arguments: { title: "Lunch with Ana", start: "12:00", attendees: ["ana@example.com"] } }] }),
    ]);
    const approvals = [];
    backend.routes((req, path, body) => {
      if (req.method === "POST" && path === "/api/v1/chat/approve") {
        approvals.push(JSON.parse(body.toString("utf8")));
        return { stream: [sse({ type: "tool_result", tool_name: "calendar_create_event", ok: true }), sse({ type: "text", text: "Added it." })] };
      }
    });
    const p = await openAsk();
    const box = p.page.getByRole("textbox", { name: "Question" });
    await box.fill("Add lunch with Ana tomorrow");
    await box.press("Enter");
    await p.page.getByText("You are free at noon.").waitFor({ timeout: 10_000 });
    // A finished turn folds its steps under their count.
    await p.page.getByRole("button", { name: "1 step" }).click();
    await p.page.getByText("Check calendar").waitFor();
    await p.page.locator('[data-widget="weather"]').getByText("Lisbon 21°C").waitFor();
    await p.page.getByRole("button", { name: "Create event" }).click();
    await waitFor(() => approvals.length === 1, { timeout: 10_000 });
    assert.deepEqual(approvals[0], { decisions: { "tu-1": "approve" }, run_id: "run-7" });
    const turn = p.page.locator("[data-turn]").last();
    await turn.getByText("Added it.").waitFor({ timeout: 10_000 });
    await waitFor(async () => (await turn.getAttribute("data-status")) === "done", { timeout: 10_000 });
    assert.deepEqual(await turn.locator("[data-answer] p").allTextContents(), ["You are free at noon.", "Added it."]);
    await p.page.screenshot({ path: join(shots, "ask-relay-approval.png") });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("Stop ends a held stream at the program", async () => {
    backend.script([sse({ type: "text", text: "Thinking about it" }), "hold"]);
    const p = await openAsk();
    const box = p.page.getByRole("textbox", { name: "Question" });
    await box.fill("A long one");
    await box.press("Enter");
    await p.page.getByText("Thinking about it").waitFor({ timeout: 10_000 });
    await p.page.getByRole("button", { name: "Stop answering" }).click();
    await waitFor(() => backend.seen.closed === 1, { timeout: 10_000 });
    assert.equal((await p.calls("ask_cancel")).length, 1);
    await p.page.close();
  });

  // A view opened on the panel with the named commands carried to the program.
  const openView = async (view, params, relayed, answers = {}, { viewport = { width: 480, height: 640 } } = {}) => {
    const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, {
      answers: panelAnswers({ panel_set_size: "expanded", capture_capabilities: { screenshot: false, video: false }, ask_top_apps: [], ask_context: null, prefs_get: { prefs: {}, locks: {} }, ...answers }),
      kv: { "ui.onboarded": "1" },
      viewport,
      relay,
      relayed,
    });
    await p.page.getByRole("tablist", { name: "Views" }).waitFor();
    await p.emit("panel:view", { view, ...params });
    return p;
  };
  const iso = (min) => new Date(Date.now() + min * 60_000).toISOString();
  const json = (body) => JSON.parse(body.toString("utf8"));
  const NOTES_COMMANDS = ["meetings_list", "meeting_folders", "meeting_get", "meeting_save_notes", "notes_image_upload", "image_data", "api_request"];

  // The backend's record of one meeting; `saves` gets every notes text it accepts while `refuse()` is false.
  function meetingBackend({ refuse = () => false, saves = [], holdUploads = false } = {}) {
    const meeting = { id: "m1", title: "Design review", status: "done", startTime: iso(-120), endTime: iso(-60), privateNotes: "", detailedSummary: { summary: "We agreed on the plan.", actionItems: [{ text: "Send the deck", owner: "Ana" }] }, transcript: "Ana: hello\nBen: hi" };
    backend.routes((req, path, body) => {
      if (req.method === "GET" && path === "/api/v1/intelligence/meetings") return { json: { data: [meeting] } };
      if (req.method === "GET" && path === "/api/v1/intelligence/meetings/m1") return { json: { data: meeting } };
      if (req.method === "GET" && path === "/api/v1/folders/") return { json: { data: [] } };
      if (req.method === "PATCH" && path === "/api/v1/intelligence/meetings/m1/notes") {
        if (refuse()) return { status: 503, json: { detail: "Down for a moment" } };
        saves.push(json(body).notes);
        return { json: { ok: true } };
      }
      if (holdUploads && req.method === "POST" && path === "/api/v1/files/upload") return "hold";
    });
    return saves;
  }

  const openNotes = async () => {
    const p = await openView("notes", { id: "m1" }, NOTES_COMMANDS);
    await p.page.getByRole("heading", { name: "Design review" }).waitFor();
    await p.page.getByRole("tab", { name: "My notes" }).click();
    const editor = p.page.getByRole("textbox", { name: "My notes" });
    await editor.waitFor();
    return { p, editor };
  };

  test("notes: text typed while the backend refuses saves reaches it through the program once it answers", async () => {
    let refusing = true;
    const saves = meetingBackend({ refuse: () => refusing });
    const { p, editor } = await openNotes();
    await editor.click();
    await p.page.keyboard.type("Budget is approved");
    await waitFor(async () => (await p.calls("meeting_save_notes")).length >= 1, { timeout: 6000 });
    await waitFor(() => backend.seen.requests.some((r) => r.method === "PATCH" && r.url.endsWith("/m1/notes")), { timeout: 6000 });
    assert.deepEqual(saves, []);
    const local = (await p.calls("kv_set")).map((c) => c.args).filter((a) => a.key === "ui.notes.m1");
    assert.match(local[local.length - 1].value, /Budget is approved/);
    refusing = false;
    await waitFor(() => saves.length > 0, { timeout: 10_000 });
    assert.deepEqual(saves, ["<p>Budget is approved</p>"]);
    await p.page.locator('[data-save-status="saved"]').waitFor({ timeout: 10_000 });
    await p.page.getByRole("tab", { name: "Summary" }).click();
    await p.page.getByText("Send the deck").waitFor();
    await p.page.screenshot({ path: join(shots, "notes-relay.png") });
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });

  test("notes: two pasted images upload through the program and a 25 MB file is refused", async () => {
    const saves = meetingBackend({ holdUploads: true });
    const from = backend.seen.requests.length;
    const { p, editor } = await openNotes();
    await editor.click();
    await p.page.keyboard.type("Board");
    await pasteFiles(p.page, ".ProseMirror", [
      { name: "one.png", type: "image/png", png: [30, 20] },
      { name: "two.png", type: "image/png", png: [40, 20] },
      { name: "big.pdf", type: "application/pdf", bytes: 25 * 1024 * 1024 },
    ]);
    await p.page.getByRole("status").filter({ hasText: "big.pdf is over 20 MB" }).waitFor();
    await waitFor(async () => (await p.page.locator('figure[data-upload="uploading"]').count()) === 2);
    // Both reach the backend through the program; neither answers, so both stay uploading.
    const uploads = () => backend.seen.requests.slice(from).filter((r) => r.method === "POST" && r.url.split("?")[0] === "/api/v1/files/upload");
    await waitFor(() => uploads().length === 2, { timeout: 8000 });
    const names = uploads().map((r) => r.body.match(/filename="([^"]+)"/)?.[1]).sort();
    assert.deepEqual(names, ["one.png", "two.png"]);
    await waitFor(() => saves.length > 0, { timeout: 10_000 });
    assert.ok(saves.every((h) => !h.includes("figure") && !h.includes("data:")), saves.join("\n"));
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  // The mailbox: two threads, the reader's messages, the send route and an archive that fails at first.
  function mailBackend() {
    const state = { archiveFails: true, sent: [], archives: [] };
    const threads = [
      { thread_id: "t1", subject: "Re: Fwd: Budget", sender_name: "Ana", sender_email: "ana@example.com", latest_message_date: iso(-5), is_unread: true },
      { thread_id: "t2", subject: "Lunch", sender_name: "Ben", sender_email: "ben@example.com", latest_message_date: iso(-60) },
    ];
    backend.routes((req, path, body) => {
      if (req.method === "GET" && path === "/api/v1/inbox/") return { json: { threads } };
      if (req.method === "GET" && path === "/api/v1/email-archive/t1/thread") return { json: { messages: [{ id: "msg1", message_id: "msg1", sender_name: "Ana", sender_email: "ana@example.com", body_html: "<p>Numbers <b>attached</b></p>" }] } };
      if (req.method === "PUT" && path.startsWith("/api/v1/archive/")) {
        state.archives.push({ path, body: json(body) });
        return state.archiveFails ? { status: 500, json: { detail: "Server said no." } } : { json: { success: true } };
      }
      if (req.method === "POST" && path === "/api/v1/email/send") {
        state.sent.push(json(body));
        return { json: { success: true } };
      }
      if (req.method === "PUT" && path.startsWith("/api/v1/mark-read/")) return { json: { success: true } };
    });
    return state;
  }
  const MAIL_COMMANDS = ["api_request", "mail_send", "attach_bytes", "attach_upload", "attach_forget"];

  test("mail: a reply with a ready 21 MB attachment goes through mail_send, and the backend gets the file's bytes", async () => {
    const mail = mailBackend();
    const p = await openView("mail", {}, MAIL_COMMANDS, { activity_report: null });
    await p.page.locator('[data-thread="t1"] [data-row]').click();
    await p.page.getByText("attached").waitFor();
    await p.page.getByRole("textbox", { name: "Write your message" }).fill("Here are the numbers.");
    // Over Ask's 20 MB and within Mail's 25 MB.
    await pasteFiles(p.page, 'textarea[aria-label="Write your message"]', [{ name: "numbers.pdf", type: "application/pdf", bytes: 21 * 1024 * 1024, varied: true }]);
    await p.page.locator('[data-chip="ready"]').waitFor({ timeout: 10_000 });
    await p.page.getByRole("button", { name: "Send" }).click();
    await p.page.getByText("Reply sent to ana@example.com").waitFor({ timeout: 15_000 });
    assert.equal(mail.sent.length, 1);
    const [sent] = mail.sent;
    assert.equal(sent.thread_id, "t1");
    assert.equal(sent.content, "Here are the numbers.");
    assert.equal(sent.attachments.length, 1);
    assert.equal(sent.attachments[0].filename, "numbers.pdf");
    assert.equal(sent.attachments[0].mime_type, "application/pdf");
    const want = Buffer.from(Uint8Array.from({ length: 21 * 1024 * 1024 }, (_, i) => (i * 7) & 0xff)).toString("base64");
    assert.ok(sent.attachments[0].content === want, "the attachment's base64 is the file's");
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("mail: an archive the backend refuses brings the thread back with its sentence", async () => {
    const mail = mailBackend();
    const p = await openView("mail", {}, MAIL_COMMANDS, { activity_report: null });
    await p.page.locator('[data-thread="t1"]').getByRole("button", { name: "Archive" }).click();
    await p.page.getByRole("status").filter({ hasText: /^Couldn't archive it\./ }).waitFor({ timeout: 10_000 });
    await p.page.locator('[data-thread="t1"]').waitFor();
    assert.deepEqual(mail.archives, [{ path: "/api/v1/archive/t1", body: { archived: true } }]);
    await p.page.screenshot({ path: join(shots, "mail-relay.png") });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("calendar: an event recorded 5 minutes after its start offers Open notes; one recorded 15 minutes before does not", async () => {
    const events = [
      { id: "e1", subject: "Standup", start: { dateTime: iso(-30) }, end: { dateTime: iso(30) }, organizer: { email: "ada@example.com" } },
      { id: "e2", subject: "Review", start: { dateTime: iso(-20) }, end: { dateTime: iso(40) }, organizer: { email: "bob@example.com" }, attendees: [{ email: "ada@example.com", name: "Ada" }] },
    ];
    const meetings = [
      { id: "m-standup", title: "standup", status: "recording", startTime: iso(-25) },
      { id: "m-review", title: "Review", status: "done", startTime: iso(-35), endTime: iso(-30) },
    ];
    backend.routes((req, path) => {
      if (req.method === "GET" && path === "/api/v1/aurinko/calendar/events") return { json: { records: events } };
      if (req.method === "GET" && path === "/api/v1/calendar/upcoming") return { json: { connected: true, providers: [], events: [] } };
      if (req.method === "GET" && path === "/api/v1/intelligence/meetings") return { json: { data: meetings } };
    });
    const p = await openView("calendar", {}, ["api_request", "meetings_list", "join_upcoming"]);
    await p.page.locator('[data-event="e1"]').click();
    await p.page.getByRole("heading", { name: "Standup" }).waitFor();
    await p.page.getByRole("button", { name: "Open notes" }).waitFor();
    await p.page.getByRole("button", { name: "Back" }).click();
    await p.page.locator('[data-event="e2"]').click();
    await p.page.getByRole("heading", { name: "Review" }).waitFor();
    assert.equal(await p.page.getByRole("button", { name: "Open notes" }).count(), 0);
    assert.ok((await p.calls("meetings_list")).length >= 1);
    await p.page.screenshot({ path: join(shots, "calendar-relay.png") });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("activity: the Day view tells the story of the day-log file the program reads", async () => {
    const day = new Date(Date.now() - 86_400_000).toLocaleDateString("sv-SE");
    // Lines as the day-log writer puts them: a heading, then one stretch a line.
    mkdirSync(join(relay.dataDir, "daylog"), { recursive: true });
    writeFileSync(join(relay.dataDir, "daylog", `${day}.md`), `# ${day}\n\n- 09:00\u201309:40 (40 min) Figma \u2014 "Landing page"\n- 10:30\u201310:55 (25 min) Figma \u2014 "Landing page"\n`);
    const p = await openView("activity", { tab: "day", date: day }, ["screenlog_day", "screenlog_month", "daylog_stretches", "daylog_saved"], { activity_feed: [], api_request: { notifications: [] } });
    await p.page.getByText("Started on Figma (~40 min), then away for ~50 min, then back on Figma (~25 min).").waitFor({ timeout: 10_000 });
    assert.ok((await p.calls("screenlog_day")).some((c) => c.args.date === day));
    await p.page.screenshot({ path: join(shots, "activity-day-relay.png") });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
  // The program's store of this run.
  const storePath = () => join(relay.dataDir, "vory.db");

  test("search: a deleted clip comes back with undo; one left deleted leaves the program's store once the page is hidden", async () => {
    const db = storePath();
    const now = Date.now();
    // Text clips as the clipboard listener stores them, each with its search row: the headless program has
    // no clipboard to listen to.
    const seed = [
      { text: "#1a2b3c", app: "Figma", pinned: 0, at: now - 60_000 },
      { text: "Quarterly plan draft", app: "Notes", pinned: 1, at: now - 86_400_000 },
    ];
    sqlite(db, `DELETE FROM search_fts WHERE source = 'clip'; DELETE FROM clip;`);
    for (const c of seed) {
      sqlite(db, `INSERT INTO clip (text, app, kind, pinned, at_ms) VALUES ('${c.text}', '${c.app}', 'text', ${c.pinned}, ${c.at}); INSERT INTO search_fts (source, ref, title, body, at_ms) VALUES ('clip', CAST(last_insert_rowid() AS TEXT), '${c.app}', '${c.text}', ${c.at});`);
    }
    const id = Number(sqlite(db, "SELECT id FROM clip WHERE text = '#1a2b3c'"));
    const stored = () => ({ clip: Number(sqlite(db, `SELECT count(*) FROM clip WHERE id = ${id}`)), search: Number(sqlite(db, `SELECT count(*) FROM search_fts WHERE source = 'clip' AND ref = '${id}'`)) });

    const p = await openView("search", {}, ["clips", "dictations", "clip_ocr_all", "clip_origins", "clip_delete", "clip_pin", "prefs_get", "search", "search_files", "search_activity", "search_activity_status", "calc", "meetings_list", "api_request"]);
    const rows = p.page.getByRole("option");
    const colour = rows.filter({ hasText: "#1a2b3c" });
    await colour.waitFor();
    // The program lists pinned clips first, so the first row, the one selected, is the pinned draft: a row's
    // own Delete button shows only once it is selected.
    assert.deepEqual(await rows.locator("span.font-medium").allTextContents(), ["Quarterly plan draft", "#1a2b3c"]);
    assert.equal(await colour.getAttribute("aria-selected"), "false");
    await colour.click();
    await colour.getByRole("button", { name: "Delete clip" }).click();
    await p.page.getByRole("status").filter({ hasText: "Clip deleted" }).waitFor();
    assert.equal(await colour.count(), 0);
    // Until the notice ends the clip is only hidden: the program still holds it.
    assert.deepEqual(stored(), { clip: 1, search: 1 });
    await p.page.getByRole("button", { name: "Undo" }).click();
    await colour.waitFor();
    assert.equal((await p.calls("clip_delete")).length, 0);
    assert.deepEqual(stored(), { clip: 1, search: 1 });

    await colour.click();
    await colour.getByRole("button", { name: "Delete clip" }).click();
    await p.page.getByRole("status").filter({ hasText: "Clip deleted" }).waitFor();
    await p.page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await waitFor(() => stored().clip === 0, { timeout: 6000 });
    assert.deepEqual(stored(), { clip: 0, search: 0 });
    assert.deepEqual((await p.calls("clip_delete")).map((c) => c.args), [{ id }]);
    assert.deepEqual((await relay.send("clips")).map((c) => c.text), ["Quarterly plan draft"]);
    assert.equal(await colour.count(), 0);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("settings: a change writes the whole record into vory.db, and a save the store refuses restores the view", async () => {
    const db = storePath();
    const stored = () => JSON.parse(sqlite(db, "SELECT v FROM kv WHERE k = 'prefs'") || "null");
    const { prefs: start } = await relay.send("prefs_get");
    const p = await openView("settings", { section: "clipboard" }, ["prefs_get", "prefs_set"], {}, { viewport: { width: 720, height: 640 } });
    const downloads = p.page.getByRole("switch", { name: "Watch Downloads" });
    const history = p.page.getByRole("switch", { name: "Clipboard history" });
    await downloads.waitFor();
    assert.equal(await downloads.getAttribute("aria-checked"), String(start.watch_downloads));
    await downloads.click();
    await waitFor(async () => (await p.calls("prefs_set")).length === 1);
    const want = { ...start, watch_downloads: !start.watch_downloads };
    assert.deepEqual((await p.calls("prefs_set"))[0].args.prefs, want);
    await waitFor(() => stored()?.watch_downloads === want.watch_downloads);
    assert.deepEqual(stored(), want);
    assert.equal(await downloads.getAttribute("aria-checked"), String(want.watch_downloads));

    assert.equal(await history.getAttribute("aria-checked"), String(want.clipboard_history));
    const lock = await holdWriteLock(db);
    try {
      await history.click();
      // Shown at once while the program waits for the store, then put back when the write fails.
      await waitFor(async () => (await history.getAttribute("aria-checked")) === String(!want.clipboard_history));
      await p.page.getByRole("alert").filter({ hasText: "That change was not saved. Vory couldn't save your settings. Try again." }).waitFor({ timeout: 12_000 });
    } finally {
      await lock.release();
    }
    assert.equal(await history.getAttribute("aria-checked"), String(want.clipboard_history));
    assert.deepEqual((await p.calls("prefs_set"))[1].args.prefs, { ...want, clipboard_history: !want.clipboard_history });
    assert.deepEqual(stored(), want);
    assert.deepEqual((await relay.send("prefs_get")).prefs, want);
    await p.page.screenshot({ path: join(shots, "settings-relay.png") });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  // The task service: its list, counts and edits, the calendar and the judging route. `refuse(id)` makes
  // the PATCH of that task fail as the service does when the task changed under the user.
  function taskBackend({ tasks = [], events = [], refuse = () => false } = {}) {
    const created = new Date(Date.now() - 86_400_000).toISOString();
    const list = tasks.map((t, i) => ({ status: "open", priority: "medium", role: "owner", created_at: created, updated_at: new Date(Date.now() - 3_600_000 - i * 60_000).toISOString(), ...t }));
    const state = { list, patches: [], generated: [] };
    backend.routes((req, path, body) => {
      if (req.method === "GET" && path === "/api/v1/tasks/") return { json: { tasks: list, has_more: false } };
      if (req.method === "GET" && path === "/api/v1/tasks/counts") return { json: { open: list.filter((t) => t.status === "open").length } };
      if (req.method === "GET" && path === "/api/v1/tasks/org-users") return { json: { members: [] } };
      if (req.method === "GET" && path === "/api/v1/tasks/projects") return { json: [] };
      const edit = path.match(/^\/api\/v1\/tasks\/([^/]+)$/);
      if (req.method === "PATCH" && edit) {
        state.patches.push({ id: edit[1], body: json(body) });
        if (refuse(edit[1])) return { status: 409, json: { detail: "Someone changed this task on the web. Reload it and try again." } };
        const t = list.find((x) => x.id === edit[1]);
        Object.assign(t, json(body), { updated_at: new Date().toISOString() });
        return { json: t };
      }
      if (req.method === "GET" && path === "/api/v1/aurinko/calendar/events") return { json: { records: events } };
      if (req.method === "POST" && path === "/api/v1/pulse/generate") {
        state.generated.push(json(body));
        return { json: { ok: true } };
      }
      if (req.method === "GET" && path === "/api/v1/notifications") return { json: [] };
    });
    return state;
  }

  test("tasks: an edit reaches the stand-in backend through the program, and one the backend refuses reverts", async () => {
    const tasks = taskBackend({ tasks: [{ id: "t1", title: "Send the deck" }, { id: "t2", title: "Book the venue" }], refuse: (id) => id === "t2" });
    const p = await openView("tasks", {}, ["api_request", "task_evidence", "task_suggestion_resolve", "activity_feed", "activity_resolve"]);
    await p.page.getByRole("checkbox", { name: "Mark done: Send the deck" }).click();
    await p.page.getByRole("status").filter({ hasText: "Marked done: Send the deck" }).waitFor({ timeout: 10_000 });
    assert.deepEqual(tasks.patches, [{ id: "t1", body: { status: "done" } }]);
    assert.equal(tasks.list[0].status, "done");

    const venue = p.page.getByRole("checkbox", { name: "Mark done: Book the venue" });
    await venue.click();
    await p.page.getByRole("status").filter({ hasText: "Couldn’t mark “Book the venue” done: Someone changed this task on the web. Reload it and try again." }).waitFor({ timeout: 10_000 });
    assert.equal(await venue.isChecked(), false);
    assert.deepEqual(tasks.patches[1], { id: "t2", body: { status: "done" } });
    assert.equal(tasks.list[1].status, "open");
    await p.page.screenshot({ path: join(shots, "tasks-relay.png") });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("the background pass, with the page's clock advanced, posts at most five cases and the program stores their fingerprints", async () => {
    const db = storePath();
    const judged = () => JSON.parse(sqlite(db, "SELECT v FROM kv WHERE k = 'ui.pulse.judged'") || "{}");
    // Eight tasks whose titles share three of seven words (similarity 3/7: unsure), and a call whose one
    // word matches a meeting that ended yesterday (unsure as well, and ranked first).
    const tasks = taskBackend({
      tasks: [...Array.from({ length: 8 }, (_, k) => ({ id: `t${k}`, title: `alpha beta gamma w${k} v${k}` })), { id: "t-sync", title: "Sync with Priya on the budget" }],
      events: [{ id: "ev-1", subject: "Budget review", start: { dateTime: iso(-26 * 60) }, end: { dateTime: iso(-25 * 60) } }],
    });
    const fingerprint = (c) => {
      const evidence = c.kind === "close" ? ["e:ev-1"] : c.task_ids.map((id) => `t:${id}:${tasks.list.find((t) => t.id === id).updated_at}`);
      return fnv1a36(`${c.kind}|${[...c.task_ids].sort().join(",")}|${c.candidate_user_id ?? ""}|${[...new Set(evidence)].sort().join(",")}`);
    };
    // The page reads its marks from the program's store, so the program knows the welcome flow is done.
    await relay.send("kv_set", { key: "ui.onboarded", value: "1" });
    const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, {
      answers: panelAnswers({ ask_top_apps: [], ask_context: null, prefs_get: { prefs: { ask_sees_screen: false }, locks: {} } }),
      viewport: { width: 480, height: 640 },
      clock: true,
      relay,
      relayed: ["snapshot", "kv_get", "kv_set", "api_request", "daylog_stretches", "activity_feed", "screenlog_narrative"],
    });
    // The Ask view opens once the program's snapshot says signed in; the pass is timed from then.
    await p.page.getByRole("textbox", { name: "Question" }).waitFor();
    assert.equal(tasks.generated.length, 0);
    await p.page.clock.fastForward(46_000);
    await waitFor(() => Object.keys(judged()).length > 0, { timeout: 10_000 });
    assert.equal(tasks.generated.length, 1);
    const first = tasks.generated[0].cases;
    assert.equal(first.length, 5);
    assert.deepEqual(first[0], { kind: "close", task_ids: ["t-sync"] });
    for (const c of first.slice(1)) assert.equal(c.kind, "merge");
    assert.deepEqual(Object.keys(judged()).sort(), first.map(fingerprint).sort());

    // The next pass, about half an hour on, leaves out what was judged and sends the next five.
    await p.page.clock.fastForward(32 * 60_000);
    await waitFor(() => Object.keys(judged()).length === 10, { timeout: 10_000 });
    assert.equal(tasks.generated.length, 2);
    const second = tasks.generated[1].cases;
    assert.equal(second.length, 5);
    const sent = new Set(first.map(fingerprint));
    for (const c of second) assert.ok(c.kind === "merge" && !sent.has(fingerprint(c)), JSON.stringify(c));
    assert.deepEqual(Object.keys(judged()).sort(), [...first, ...second].map(fingerprint).sort());
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});
