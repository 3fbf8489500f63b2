import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { join } from "node:path";
import { NOW, SHOTS as shots, dayAt, openPage, pageSuite, panelAnswers, pasteFiles, snapshotRecord, waitFor } from "./harness.mjs";

const suite = pageSuite(before, after);

const common = panelAnswers({
  panel_set_size: "expanded",
  capture_capabilities: { screenshot: true, video: false },
  ask_top_apps: ["Slack", "GitHub"],
  ask_context: { app: "Chrome", site: "github.com", title: "Pull request #12", kind: "browser" },
  prefs_get: { prefs: { ask_sees_screen: true }, locks: {} },
});

// The native assistant as the page sees it: ask_send starts a run whose events the test emits.
async function scriptAssistant(p) {
  await p.page.evaluate(() => {
    const s = window.__VORY_STANDIN__;
    let n = 0;
    s.handle("attach_bytes", ({ name, mime, base64 }) => ({ id: `att-${++n}`, name, mime, size: Math.floor((base64.length * 3) / 4) }));
    s.handle("attach_upload", () => null);
    s.handle("attach_forget", () => null);
    s.handle("ask_send", () => null);
    s.handle("ask_cancel", () => null);
    s.handle("ask_approve", () => null);
    s.handle("ask_ready", () => null);
  });
}

const ev = (id, kind, more = {}) => ({ id, kind, text: null, card: null, data: null, thread_id: null, reason: null, message: null, artifact: false, ...more });

async function openAsk(over = {}) {
  const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, { answers: { ...common, ...over }, kv: { "ui.onboarded": "1" }, viewport: { width: 480, height: 640 } });
  await p.page.getByRole("textbox", { name: "Question" }).waitFor();
  await scriptAssistant(p);
  return p;
}

async function ask(p, text) {
  const before = (await p.calls("ask_send")).length;
  const box = p.page.getByRole("textbox", { name: "Question" });
  await box.fill(text);
  await box.press("Enter");
  await waitFor(async () => (await p.calls("ask_send")).length > before);
  const calls = await p.calls("ask_send");
  return calls[calls.length - 1].args;
}

describe("ask", () => {
  test("a failed question comes back into the composer, and what is typed next replaces it", async () => {
    const p = await openAsk();
    const first = await ask(p, "Summarise the standup");
    await p.emit("ask:event", ev(first.id, "error", { message: "The assistant is busy.", reason: "busy" }));
    const box = p.page.getByRole("textbox", { name: "Question" });
    await waitFor(async () => (await box.inputValue()) === "Summarise the standup");
    await p.page.keyboard.type("hello");
    assert.equal(await box.inputValue(), "hello");
    await box.press("Enter");
    await waitFor(async () => (await p.calls("ask_send")).length === 2);
    assert.match((await p.calls("ask_send"))[1].args.message, /\nhello$/);
    await p.page.close();
  });

  test("a question streams text, steps and a widget; approving continues after a blank line", async () => {
    const p = await openAsk();
    const send = await ask(p, "Add lunch with Ana tomorrow");
    assert.match(send.message, /^\[Window behind Vory — .*app: Chrome; site: github\.com; title: “Pull request #12”\]\nAdd lunch with Ana tomorrow$/);
    assert.equal(send.threadId, null);
    assert.equal("attachments" in send, false);
    await p.page.locator("[data-thinking]").waitFor();

    await p.emit("ask:event", ev(send.id, "progress", { text: "Checking your calendar" }));
    await p.emit("ask:event", ev(send.id, "text", { text: "You are free at noon." }));
    await p.emit("ask:event", ev(send.id, "frame", { card: "widget", data: { tool_name: "weather", view: { kind: "weather", city: "Lisbon", temp: 21, unit: "°C", condition: "Clear", days: [{ label: "Today", hi: 23, lo: 15, rain: 0 }] } } }));
    await p.page.getByText("You are free at noon.").waitFor();
    await p.page.getByText("Checking your calendar").waitFor();
    await p.page.locator('[data-widget="weather"]').getByText("Lisbon 21°C").waitFor();
    assert.equal(await p.page.locator('[data-widget="weather"]').getByText("23°/15° · rain 0%").count(), 1);
    await p.page.screenshot({ path: join(shots, "ask-compact.png") });

    await p.emit("ask:event", ev(send.id, "frame", { card: "approval", data: { run_id: "run-7", thread_id: "th-1", actions: [{ tool_use_id: "tu-1", tool_name: "calendar_create_event", summary: "Lunch", app: "", arguments: { title: "Lunch with Ana", start: "12:00", attendees: ["ana@example.com"] } }] } }));
    await p.emit("ask:event", ev(send.id, "done", { text: "You are free at noon.", thread_id: "th-1" }));
    await p.page.getByRole("button", { name: "Create event" }).click();
    await waitFor(async () => (await p.calls("ask_approve")).length === 1);
    assert.deepEqual((await p.calls("ask_approve"))[0].args, { id: send.id, runId: "run-7", decisions: { "tu-1": "approve" }, threadId: "th-1" });
    await p.emit("ask:event", ev(send.id, "text", { text: "Added it." }));
    await p.emit("ask:event", ev(send.id, "done", { text: "Added it.", thread_id: "th-1" }));
    await waitFor(async () => (await p.page.locator(`[data-turn="${send.id}"]`).getAttribute("data-status")) === "done");
    const paragraphs = await p.page.locator(`[data-turn="${send.id}"] [data-answer] p`).allTextContents();
    assert.deepEqual(paragraphs, ["You are free at noon.", "Added it."]);
    // an event for a finished turn changes nothing
    await p.emit("ask:event", ev(send.id, "text", { text: "late" }));
    await p.page.waitForTimeout(50);
    assert.equal(await p.page.getByText("late").count(), 0);

    await p.page.getByRole("button", { name: "Make larger" }).click();
    await p.page.setViewportSize({ width: 760, height: 720 });
    await p.page.screenshot({ path: join(shots, "ask-expanded.png") });
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });

  test("a pasted PNG becomes a chip, uploads once and goes with the question; a 21 MB PDF is refused", async () => {
    const p = await openAsk();
    const box = p.page.getByRole("textbox", { name: "Question" });
    await box.focus();
    await pasteFiles(p.page, 'textarea[aria-label="Question"]', [{ name: "shot.png", type: "image/png", png: [40, 20] }]);
    await p.page.locator('[data-chip="ready"]').waitFor();
    assert.equal((await p.calls("attach_upload")).length, 1);
    const bytes = (await p.calls("attach_bytes"))[0].args;
    assert.equal(bytes.name, "shot.png");
    assert.equal(bytes.mime, "image/png");
    assert.match(await p.page.locator('[data-chip="ready"] img').getAttribute("src"), /^data:image\/jpeg;base64,/);

    await pasteFiles(p.page, 'textarea[aria-label="Question"]', [{ name: "big.pdf", type: "application/pdf", bytes: 21 * 1024 * 1024 }]);
    await p.page.getByText("Over 20 MB, too large for Ask").waitFor();
    assert.equal((await p.calls("attach_bytes")).length, 1);

    const send = await ask(p, "What is in this picture?");
    assert.deepEqual(send.attachments, ["att-1"]);
    await p.page.locator(`[data-turn="${send.id}"]`).getByText("shot.png").waitFor();
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("files dropped beside the composer reach it; a drop from outside the page asks the native side for its files", async () => {
    const p = await openAsk({ attach_dropped: [{ id: "att-9", name: "report.pdf", mime: "application/pdf", size: 1200 }] });
    // Let go over the view's empty space, not over the composer: the one visible target still takes it.
    await p.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(["hello"], "notes.txt", { type: "text/plain" }));
      const el = document.querySelector('[data-view="ask"]') ?? document.body;
      el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true, clientX: 5, clientY: 60 }));
      el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true, clientX: 5, clientY: 60 }));
    });
    await p.page.locator('[data-chip="ready"]').filter({ hasText: "notes.txt" }).waitFor();
    // What the web view reports for files dragged in from the desktop: a URI list and no File objects.
    const prevented = await p.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData("text/uri-list", "file:///home/me/report.pdf");
      const box = document.querySelector('textarea[aria-label="Question"]');
      const r = box.getBoundingClientRect();
      const over = new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true, clientX: r.left + 4, clientY: r.top + 4 });
      box.dispatchEvent(over);
      box.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true, clientX: r.left + 4, clientY: r.top + 4 }));
      return over.defaultPrevented;
    });
    assert.equal(prevented, true);
    await p.page.locator('[data-chip="ready"]').filter({ hasText: "report.pdf" }).waitFor();
    assert.equal((await p.calls("attach_dropped")).length, 1);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("Stop sends ask_cancel; a failed send puts the question back", async () => {
    const p = await openAsk();
    const box = p.page.getByRole("textbox", { name: "Question" });
    const send = await ask(p, "Long question");
    await p.page.getByRole("button", { name: "Stop answering" }).click();
    await waitFor(async () => (await p.calls("ask_cancel")).length === 1);
    assert.deepEqual((await p.calls("ask_cancel"))[0].args, { id: send.id });
    await p.page.getByText("Stopped.").waitFor();

    await p.page.evaluate(() => window.__VORY_STANDIN__.fail("ask_send", "Can't reach Vory. Check the connection."));
    await box.fill("Try this");
    // The composer takes a question once the stopped turn has settled and the text has reached its state.
    await waitFor(async () => await p.page.getByRole("button", { name: "Send" }).isEnabled());
    const sent = (await p.calls("ask_send")).length;
    await box.press("Enter");
    await waitFor(async () => (await p.calls("ask_send")).length === sent + 1);
    await p.page.getByRole("alert").filter({ hasText: "Can't reach Vory." }).waitFor();
    assert.equal(await box.inputValue(), "Try this");
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("a hand-over with a draft and send while signed out leaves the draft in the composer", async () => {
    const p = await openAsk({ snapshot: snapshotRecord({ auth: { status: "signed_out", user: null } }) });
    await p.emit("panel:view", { view: "ask", draft: "Summarise it", send: true, context: { kind: "task", id: "t9", title: "Ship v2" } });
    await waitFor(async () => (await p.page.getByRole("textbox", { name: "Question" }).inputValue()) === "Summarise it");
    await p.page.getByText("Ship v2").waitFor();
    assert.equal((await p.calls("ask_send")).length, 0);
    assert.equal(await p.page.getByRole("textbox", { name: "Question" }).getAttribute("placeholder"), "Ask about this task, or have Vory do it…");
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});

describe("notes", () => {
  const meeting = { id: "m1", title: "Design review", status: "done", summary: "We agreed. See [the plan](https://example.com/plan).", started_at: "2026-03-02T10:00:00Z", ended_at: "2026-03-02T11:00:00Z", notes_html: "", action_items: [{ text: "Send the deck", owner: "Ana" }], transcript: "Ana: hello\nBen: hi" };

  async function openMeeting() {
    const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, {
      answers: { ...common, meetings_list: [meeting], meeting_get: meeting, meeting_slides: { slides: [{ src: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=", offset_ms: 65_000, at_ms: 0, text: "Q3 revenue by region" }] } },
      kv: { "ui.onboarded": "1" },
      viewport: { width: 480, height: 640 },
    });
    await p.page.getByRole("tablist", { name: "Views" }).waitFor();
    await scriptAssistant(p);
    await p.page.evaluate(() => {
      const s = window.__VORY_STANDIN__;
      window.__saves = [];
      window.__refuse = true;
      s.handle("meeting_save_notes", ({ html }) => {
        if (window.__refuse) throw new Error("Can't reach Vory. Check the connection.");
        window.__saves.push(html);
        return null;
      });
      // uploads stay open so the blocks stay pending
      s.handle("notes_image_upload", () => new Promise(() => {}));
    });
    await p.emit("panel:view", { view: "notes", id: "m1" });
    await p.page.getByRole("heading", { name: "Design review" }).waitFor();
    await p.page.getByRole("tab", { name: "My notes" }).click();
    const editor = p.page.getByRole("textbox", { name: "My notes" });
    await editor.waitFor();
    return { p, editor };
  }

  test("the line under an ended meeting's title gives its start and its duration", async () => {
    const { p } = await openMeeting();
    const line = p.page.getByRole("heading", { name: "Design review" }).locator("xpath=following-sibling::p[1]");
    await waitFor(async () => / · 1 h$/.test(await line.textContent()));
    await p.page.close();
  });

  test("opens that fail say so in place: Open on the web and a link in the summary", async () => {
    const { p } = await openMeeting();
    await p.page.evaluate(() => {
      const s = window.__VORY_STANDIN__;
      s.handle("open_web", () => {
        throw new Error("No browser to open it in.");
      });
      s.handle("open_link", ({ url }) => {
        throw new Error(`Open this address in a browser yourself: ${url}`);
      });
    });
    await p.page.getByRole("button", { name: "Open on the web" }).click();
    await p.page.getByText("Couldn’t open the web app. No browser to open it in.").waitFor({ timeout: 4000 });
    assert.equal((await p.calls("open_web")).at(-1).args.path, "/meetings/m1");
    await p.page.getByRole("tab", { name: "Summary" }).click();
    await p.page.getByRole("link", { name: "the plan" }).click();
    await p.page.getByText("Open this address in a browser yourself: https://example.com/plan").waitFor({ timeout: 4000 });
    await p.page.close();
  });

  test("text typed while saves are refused is saved once the backend answers", async () => {
    const { p, editor } = await openMeeting();
    await editor.click();
    await p.page.keyboard.type("Budget is approved");
    await waitFor(async () => (await p.calls("meeting_save_notes")).length >= 1, { timeout: 4000 });
    assert.deepEqual(await p.page.evaluate(() => window.__saves), []);
    const local = await p.calls("kv_set").then((c) => c.map((x) => x.args).filter((a) => a.key === "ui.notes.m1"));
    assert.match(local[local.length - 1].value, /Budget is approved/);
    await p.page.evaluate(() => (window.__refuse = false));
    await waitFor(async () => (await p.page.evaluate(() => window.__saves)).length > 0, { timeout: 6000 });
    assert.deepEqual(await p.page.evaluate(() => window.__saves), ["<p>Budget is approved</p>"]);
    await p.page.locator('[data-save-status="saved"]').waitFor();
    await p.page.getByRole("tab", { name: "Summary" }).click();
    await p.page.getByText("Send the deck").waitFor();
    await p.page.getByRole("button", { name: "Slide at 1:05, larger" }).waitFor();
    await p.page.getByText("Q3 revenue by region").waitFor();
    await p.page.screenshot({ path: join(shots, "notes-compact.png") });
    await p.page.setViewportSize({ width: 760, height: 720 });
    await p.page.screenshot({ path: join(shots, "notes-expanded.png") });
    await p.page.setViewportSize({ width: 480, height: 640 });
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });

  test("Escape closes the block menu and stays on the meeting", async () => {
    const { p, editor } = await openMeeting();
    await p.page.evaluate(() => (window.__refuse = false));
    await editor.click();
    await p.page.keyboard.type("/");
    const menu = p.page.getByRole("listbox", { name: "Blocks" });
    await menu.waitFor();
    await p.page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    // the panel's own Escape runs on a zero timer: let it run and the page render
    await p.page.evaluate(() => new Promise((r) => setTimeout(() => requestAnimationFrame(() => r()), 0)));
    assert.equal(await editor.count(), 1);
    assert.equal(await p.page.getByRole("heading", { name: "Design review" }).count(), 1);
    // without the menu, Escape goes back to the meetings
    await p.page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("Backspace goes back to the meetings from outside a text field, and only there", async () => {
    const { p, editor } = await openMeeting();
    await p.page.evaluate(() => (window.__refuse = false));
    await editor.click();
    await p.page.keyboard.type("ab");
    await p.page.keyboard.press("Backspace");
    await p.page.evaluate(() => new Promise((r) => setTimeout(() => requestAnimationFrame(() => r()), 0)));
    assert.equal(await editor.textContent(), "a");
    await p.page.getByRole("heading", { name: "Design review" }).click();
    await p.page.keyboard.press("Backspace");
    await editor.waitFor({ state: "detached" });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("two pasted images and a 25 MB file give two uploading images and the size message", async () => {
    const { p, editor } = await openMeeting();
    await p.page.evaluate(() => (window.__refuse = false));
    await editor.click();
    await p.page.keyboard.type("Board");
    await pasteFiles(p.page, ".ProseMirror", [
      { name: "one.png", type: "image/png", png: [30, 20] },
      { name: "two.png", type: "image/png", png: [30, 20] },
      { name: "big.pdf", type: "application/pdf", bytes: 25 * 1024 * 1024 },
    ]);
    await p.page.getByRole("status").filter({ hasText: "big.pdf is over 20 MB" }).waitFor();
    await waitFor(async () => (await p.page.locator('figure[data-upload="uploading"]').count()) === 2);
    assert.equal((await p.calls("notes_image_upload")).length, 2);
    await p.page.getByText("Uploading", { exact: true }).first().waitFor();
    await waitFor(async () => (await p.page.evaluate(() => window.__saves)).length > 0, { timeout: 4000 });
    const saves = await p.page.evaluate(() => window.__saves);
    assert.ok(saves.every((h) => !h.includes("figure") && !h.includes("data:")), saves.join("\n"));
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("the meeting header's Recent meetings lists the live and latest meetings, opens one and searches all notes", async () => {
    const live = snapshotRecord({ recording: { ...snapshotRecord().recording, state: "recording", session_id: "s-live", title: "Standup", started_at_ms: NOW - 60_000, running_since_ms: NOW - 60_000 } });
    const open = (over) => openPage(suite.browser.context, `${suite.origin}/panel.html`, { answers: { ...common, meeting_get: meeting, meeting_slides: { slides: [] }, panel_show: null, ...over }, kv: { "ui.onboarded": "1" }, viewport: { width: 480, height: 640 } });
    const p = await open({ snapshot: live, meetings_list: [meeting, { ...meeting, id: "m2", title: "Sales pipeline" }] });
    await p.page.evaluate((meeting) => window.__VORY_STANDIN__.handle("meeting_get", ({ id }) => ({ ...meeting, id, title: id === "m2" ? "Sales pipeline" : meeting.title })), meeting);
    await p.emit("panel:view", { view: "notes", id: "m1" });
    await p.page.getByRole("heading", { name: "Design review" }).waitFor();
    await p.page.getByRole("button", { name: "Recent meetings" }).click();
    const pop = p.page.getByRole("dialog", { name: "Recent meetings" });
    await pop.getByText("Recording now").waitFor();
    assert.deepEqual(await pop.locator("[data-row] span.block").allTextContents(), ["Standup", "Design review", "Sales pipeline"]);
    // Escape closes the pop-up and stays on the meeting.
    await p.page.keyboard.press("Escape");
    await waitFor(async () => (await pop.count()) === 0);
    await p.page.getByRole("heading", { name: "Design review" }).waitFor();
    await p.page.getByRole("button", { name: "Recent meetings" }).click();
    await pop.getByRole("button", { name: /Sales pipeline/ }).click();
    await p.page.getByRole("heading", { name: "Sales pipeline" }).waitFor();
    await p.page.getByRole("button", { name: "Recent meetings" }).click();
    await pop.getByRole("button", { name: "Search all notes" }).click();
    await waitFor(async () => (await p.calls("panel_show")).length === 1);
    assert.deepEqual((await p.calls("panel_show"))[0].args, { view: "search", params: { kind: "notes" } });
    assert.deepEqual(p.problems, []);
    await p.page.close();

    const empty = await open({ meetings_list: [] });
    await empty.emit("panel:view", { view: "notes", id: "m1" });
    await empty.page.getByRole("button", { name: "Recent meetings" }).click();
    await empty.page.getByRole("dialog", { name: "Recent meetings" }).getByText("No meetings recorded yet.").waitFor();
    assert.deepEqual(empty.problems, []);
    await empty.page.close();
  });

  test("folders filter the meetings; Coming up opens one draft per event, named after it", async () => {
    const soon = NOW + 20 * 60_000;
    const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, {
      answers: {
        ...common,
        snapshot: snapshotRecord({ upcoming: [{ key: "ev-2", title: "Hiring sync", start_ms: soon + 3_600_000, platform: null }, { key: "ev-1", title: "Budget call", start_ms: soon, platform: "zoom" }] }),
        meetings_list: [meeting, { ...meeting, id: "m2", title: "Sales pipeline" }],
        meeting_folders: [{ id: "f1", name: "Sales", meeting_count: 1 }, { id: "f2", name: "Empty", meeting_count: 0 }],
        start_recording: "s-9",
      },
      kv: { "ui.onboarded": "1" },
      viewport: { width: 480, height: 640 },
    });
    await p.emit("panel:view", { view: "notes" });
    await p.page.getByText("Design review").first().waitFor();
    await p.page.evaluate(() => window.__VORY_STANDIN__.handle("meetings_list", ({ folder }) => (folder === "f1" ? [{ id: "m2", title: "Sales pipeline", status: "done", started_at: "2026-03-02T10:00:00Z" }] : [])));
    await p.page.getByRole("combobox", { name: "Filter by folder" }).selectOption("f1");
    await p.page.getByRole("combobox", { name: "Folder: Sales" }).waitFor();
    await waitFor(async () => (await p.page.getByText("Design review").count()) === 0);
    await p.page.getByText("Sales pipeline").waitFor();
    await p.page.getByRole("combobox", { name: "Folder: Sales" }).selectOption("f2");
    await p.page.getByText("Nothing in this folder yet").waitFor();

    const next = p.page.getByRole("button", { name: /^Next · Budget call · in (19|20) min$/ });
    await next.click();
    const coming = p.page.getByRole("group", { name: "Coming up" });
    await coming.getByRole("button", { name: /Hiring sync/ }).waitFor();
    await coming.getByRole("button", { name: /Budget call/ }).click();
    const title = p.page.getByRole("textbox", { name: "Title" });
    assert.equal(await title.getAttribute("placeholder"), "Budget call");
    // The drafts are saved a moment after they change: wait for the save that holds the new one.
    const draftSaves = async () => (await p.calls("kv_set")).filter((c) => c.args.key === "ui.notes.drafts");
    await waitFor(async () => (await draftSaves()).some((c) => c.args.value.includes('"ev-1"')), { timeout: 10_000 });
    await p.page.getByRole("button", { name: "All meetings (Esc)" }).click();
    await next.click();
    await p.page.getByRole("group", { name: "Coming up" }).getByRole("button", { name: /Budget call/ }).click();
    await p.page.getByRole("button", { name: "Start now" }).click();
    await waitFor(async () => (await p.calls("start_recording")).length === 1);
    assert.deepEqual((await p.calls("start_recording"))[0].args, { title: "Budget call" });
    // Every stored list held the event's draft at most once; the draft becomes the meeting once it starts.
    const lists = (await draftSaves()).map((c) => JSON.parse(c.args.value));
    const counts = lists.map((l) => l.filter((d) => d.linked?.key === "ev-1").length);
    assert.ok(counts.includes(1) && counts.every((n) => n <= 1), JSON.stringify(counts));
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});

// The Calendar view over the given backend events and recorded meetings.
async function openCalendar(events, meetings = []) {
  const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, { answers: { ...common, meetings_list: meetings }, kv: { "ui.onboarded": "1" }, viewport: { width: 480, height: 640 } });
  await p.page.evaluate((events) => {
    window.__VORY_STANDIN__.handle("api_request", ({ path }) => {
      if (path.startsWith("/api/v1/aurinko/calendar/events")) return { records: events };
      if (path.startsWith("/api/v1/calendar/upcoming")) return { connected: true, providers: [], events: [] };
      throw new Error("Couldn't find that.");
    });
  }, events);
  await p.emit("panel:view", "calendar");
  return p;
}

describe("calendar", () => {
  test("an event recorded 5 minutes after its start offers Open notes; one recorded 15 minutes before does not", async () => {
    const now = NOW;
    const iso = (min) => new Date(now + min * 60_000).toISOString();
    const events = [
      { id: "e1", subject: "Standup", start: { dateTime: iso(-30) }, end: { dateTime: iso(30) }, organizer: { email: "ada@example.com" } },
      { id: "e2", subject: "Review", start: { dateTime: iso(-20) }, end: { dateTime: iso(40) }, organizer: { email: "bob@example.com" }, attendees: [{ email: "ada@example.com", name: "Ada" }] },
    ];
    const p = await openCalendar(events, [{ id: "m-standup", title: "standup", started_at: iso(-25) }, { id: "m-review", title: "Review", started_at: iso(-35) }]);
    await p.page.locator('[data-event="e1"]').click();
    await p.page.getByRole("heading", { name: "Standup" }).waitFor();
    await p.page.getByRole("button", { name: "Open notes" }).waitFor();
    assert.equal(await p.page.getByRole("button", { name: "Edit" }).count(), 1);
    await p.page.getByRole("button", { name: "Back" }).click();
    await p.page.locator('[data-event="e2"]').click();
    await p.page.getByRole("heading", { name: "Review" }).waitFor();
    assert.equal(await p.page.getByRole("button", { name: "Open notes" }).count(), 0);
    await p.page.getByText("Only events you organise can be edited here.").waitFor();
    await p.page.getByRole("button", { name: "Back" }).click();
    await p.page.screenshot({ path: join(shots, "calendar-compact.png") });
    await p.page.setViewportSize({ width: 760, height: 720 });
    await p.page.screenshot({ path: join(shots, "calendar-expanded.png") });
    await p.page.setViewportSize({ width: 480, height: 640 });
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });
});

describe("calendar: the event's time and a stale list", () => {
  test("a three-day event gives its days; a refresh that cannot reach the backend says Offline", async () => {
    const at = (day, h) => {
      const d = new Date(NOW);
      d.setDate(d.getDate() + day);
      d.setHours(h, 0, 0, 0);
      return d.toISOString();
    };
    const events = [{ id: "trip", subject: "Offsite", start: { dateTime: at(0, 9) }, end: { dateTime: at(2, 17) }, organizer: { email: "ada@example.com" } }];
    const p = await openCalendar(events);
    await p.page.locator('[data-event="trip"]').click();
    await p.page.getByRole("heading", { name: "Offsite" }).waitFor();
    await p.page.getByText("Day 1 of 3").waitFor();
    await p.page.getByText(/^From /).waitFor();
    await p.page.getByRole("button", { name: "Back" }).click();
    await p.page.evaluate(() => {
      window.__VORY_STANDIN__.handle("api_request", () => {
        throw new Error("Can't reach Vory. Check the connection.");
      });
    });
    await p.page.clock.runFor(5 * 60_000 + 1000);
    await p.page.getByText("Offline", { exact: true }).waitFor();
    assert.equal(await p.page.getByText("Couldn't refresh.").count(), 0);
    assert.equal(await p.page.locator('[data-event="trip"]').count(), 1);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});

describe("calendar: the editor", () => {
  test("a new event takes a suggested guest, a video call, a pre-read and a task, and reads them back when edited", async () => {
    const now = NOW;
    const iso = (min) => new Date(now + min * 60_000).toISOString();
    // Tomorrow's local date, also on a night whose day is 23 or 25 hours long.
    const tomorrow = dayAt(1, 12);
    const date = `${tomorrow.getFullYear()}-${String(tomorrow.getMonth() + 1).padStart(2, "0")}-${String(tomorrow.getDate()).padStart(2, "0")}`;
    const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, { answers: { ...common, meetings_list: [], prefs_get: { prefs: { web_app_url: "https://app.example.com" }, locks: {} } }, kv: { "ui.onboarded": "1" }, viewport: { width: 480, height: 720 } });
    const past = [{ id: "e1", subject: "Weekly", start: { dateTime: iso(-120) }, end: { dateTime: iso(-90) }, organizer: { email: "ada@example.com" }, attendees: [{ email: "ana@example.com", name: "Ana" }, { email: "ada@example.com", name: "Ada" }] }];
    await p.page.evaluate((past) => {
      window.__api = [];
      window.__tasks = [{ id: "t1", title: "Prepare budget", status: "open" }, { id: "t2", title: "Old report", status: "done" }];
      window.__held = new Promise((r) => (window.__release = r));
      window.__VORY_STANDIN__.handle("api_request", async (a) => {
        window.__api.push(a);
        const path = a.path;
        if (path.startsWith("/api/v1/aurinko/calendar/events") && a.method === "POST") return { ...a.body, id: "new-1" };
        if (path.startsWith("/api/v1/aurinko/calendar/events/") && a.method === "PATCH") return {};
        if (path.startsWith("/api/v1/aurinko/calendar/events")) return { records: past };
        if (path.startsWith("/api/v1/calendar/upcoming")) return { connected: true, providers: ["google", { provider: "microsoft" }], events: [] };
        if (path.startsWith("/api/v1/integrations/composio/status")) return { connections: [{ toolkit: "zoom", id: "cn-1" }] };
        if (path.startsWith("/api/v1/tasks/")) {
          await window.__held;
          return { tasks: path.includes("q=zzz") ? [] : window.__tasks };
        }
        throw new Error("Couldn't find that.");
      });
    }, past);
    await p.emit("panel:view", "calendar");
    await p.page.getByRole("button", { name: "New event" }).first().click();
    await p.page.getByRole("textbox", { name: "Event title" }).fill("Budget sync");
    await p.page.getByRole("textbox", { name: "Date" }).fill(date);
    await p.page.getByRole("textbox", { name: "Start time" }).fill("10:00");
    await p.page.getByRole("textbox", { name: "End time" }).fill("10:30");

    // Guests: the people of the loaded events are offered; the user is not.
    const guests = p.page.getByRole("combobox", { name: "Guests" });
    assert.equal(await guests.getAttribute("placeholder"), "Add guests by name or email");
    const suggested = p.page.getByRole("group", { name: "Suggested contacts" });
    assert.deepEqual(await suggested.getByRole("button").allTextContents(), ["Ana"]);
    await suggested.getByRole("button", { name: "Ana" }).click();
    await p.page.getByRole("button", { name: "Remove Ana" }).waitFor();
    assert.equal(await guests.getAttribute("placeholder"), "Add another");
    assert.equal(await p.page.getByRole("group", { name: "Suggested contacts" }).count(), 0);

    // Video call: one choice per connected provider; a chosen one can be taken back.
    const call = p.page.getByRole("group", { name: "Video call" });
    await call.getByRole("button", { name: "Add Zoom" }).waitFor();
    assert.deepEqual(await call.getByRole("button").allTextContents(), ["Add Google Meet", "Add Teams meeting", "Add Zoom"]);
    await call.getByRole("button", { name: "Add Teams meeting" }).click();
    await call.getByText("Link added when you save").waitFor();
    await call.getByText("Teams meeting", { exact: true }).waitFor();
    await call.getByRole("button", { name: "Remove link" }).click();
    await call.getByRole("button", { name: "Add Google Meet" }).click();

    // The pre-read: a bad link is refused, one without a scheme gets https.
    await p.page.getByRole("button", { name: "Attach pre-read" }).click();
    const link = p.page.getByRole("textbox", { name: "Pre-read link" });
    assert.equal(await link.getAttribute("placeholder"), "Paste a link, Enter to add");
    await link.fill("not a link");
    await link.press("Enter");
    await p.page.getByText("not a link isn't a link.").waitFor();
    await link.fill("docs.example.com/plan");
    await link.press("Enter");
    await p.page.getByText("https://docs.example.com/plan").waitFor();

    // The task: open ones only, searched as typed.
    await p.page.getByRole("button", { name: "Link a task" }).click();
    await p.page.getByText("Loading tasks").waitFor();
    await p.page.evaluate(() => window.__release());
    const found = p.page.getByRole("list", { name: "Open tasks" });
    assert.deepEqual(await found.getByRole("button").allTextContents(), ["Prepare budget"]);
    const find = p.page.getByRole("textbox", { name: "Link a task" });
    assert.equal(await find.getAttribute("placeholder"), "Find a task");
    await find.fill("zzz");
    await p.page.getByText("No open task matches.").waitFor();
    await find.fill("");
    await found.getByRole("button", { name: "Prepare budget" }).click();
    await p.page.getByText("Task: Prepare budget").waitFor();
    await p.page.getByRole("button", { name: "Unlink task" }).waitFor();
    await p.page.screenshot({ path: join(shots, "calendar-editor.png") });

    await p.page.getByRole("button", { name: "Create", exact: true }).click();
    await p.page.locator('[data-event="new-1"]').waitFor();
    const made = (await p.page.evaluate(() => window.__api)).find((a) => a.method === "POST").body;
    assert.equal(made.conference, "google_meet");
    assert.deepEqual(made.attendees, [{ address: "ana@example.com" }]);
    assert.equal(made.description, "Pre-read\nhttps://docs.example.com/plan\n\nTask: Prepare budget\nhttps://app.example.com/tasks/t1");

    // Editing shows the pre-read and task again rather than as text, and unlinking changes only the description.
    await p.page.locator('[data-event="new-1"]').click();
    await p.page.getByRole("button", { name: "Edit" }).click();
    assert.equal(await p.page.getByRole("textbox", { name: "Description" }).inputValue(), "");
    await p.page.getByText("https://docs.example.com/plan").waitFor();
    await p.page.evaluate(() => (window.__tasks = [{ id: "t2", title: "Old report", status: "done" }]));
    await p.page.getByRole("button", { name: "Unlink task" }).click();
    await p.page.getByRole("button", { name: "Link a task" }).click();
    await p.page.getByText("No open tasks.").waitFor();
    await p.page.getByRole("button", { name: "Save", exact: true }).click();
    await waitFor(async () => (await p.page.evaluate(() => window.__api)).some((a) => a.method === "PATCH"));
    const patched = (await p.page.evaluate(() => window.__api)).find((a) => a.method === "PATCH");
    assert.equal(patched.path, "/api/v1/aurinko/calendar/events/new-1");
    assert.deepEqual(patched.body, { description: "Pre-read\nhttps://docs.example.com/plan" });
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });
});

describe("calendar: the day strip and the week grid", () => {
  const label = (d) => dayAt(d, 12).toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" });
  // Days from NOW to this week's Monday (the loaded range's first day) and to the next week's.
  const monday = -((dayAt(0).getDay() + 6) % 7);
  const toNextWeek = monday + 7;

  test("the strip picks a day for the agenda, arrows move it, and a wide panel shows the week as a grid", async () => {
    const events = [
      { id: "e-today", subject: "Planning", start: { dateTime: dayAt(0, 23, 0).toISOString() }, end: { dateTime: dayAt(0, 23, 30).toISOString() }, organizer: { email: "ada@example.com" } },
      { id: "e-later", subject: "Offsite prep", start: { dateTime: dayAt(2, 10).toISOString() }, end: { dateTime: dayAt(2, 11).toISOString() }, organizer: { email: "ada@example.com" } },
    ];
    const p = await openCalendar(events);
    await p.page.locator('[data-event="e-today"]').waitFor();
    const strip = p.page.getByRole("group", { name: "Days of the week" });
    assert.equal(await strip.getByRole("button", { name: `${label(0)}, 1 event` }).getAttribute("aria-pressed"), "true");
    assert.equal(await p.page.getByRole("button", { name: "Previous week" }).isDisabled(), true);

    // Two days on, today's event is behind the agenda's first day.
    await strip.getByRole("button", { name: `${label(0)}, 1 event` }).focus();
    await p.page.keyboard.press("ArrowRight");
    await p.page.keyboard.press("ArrowRight");
    await p.page.locator('[data-event="e-later"]').waitFor();
    assert.equal(await p.page.locator('[data-event="e-today"]').count(), 0);
    // Not before the loaded range's first day.
    for (let i = 0; i < 14; i++) await p.page.keyboard.press("ArrowLeft");
    await p.page.locator('[data-event="e-today"]').waitFor();

    await p.page.setViewportSize({ width: 900, height: 720 });
    await p.page.getByRole("group", { name: "Calendar layout" }).getByRole("button", { name: "Week" }).click();
    const grid = p.page.getByRole("grid", { name: "Week" });
    await grid.locator('[data-event="e-today"]').waitFor();
    // The grid reaches to 11 pm for the late event.
    const box = await grid.locator('[data-event="e-today"]').boundingBox();
    const cell = await grid.getByRole("gridcell", { name: label(0) }).boundingBox();
    assert.ok(box.y + box.height <= cell.y + cell.height + 1, "the late event sits inside its day");
    await p.page.screenshot({ path: join(shots, "calendar-week.png") });
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });

  test("the keyboard focus stays on the selected day when the arrows and the week buttons cross into another week", async () => {
    const p = await openCalendar([]);
    const strip = p.page.getByRole("group", { name: "Days of the week" });
    const focused = () => p.page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName);
    const pressed = () => strip.locator('[aria-pressed="true"]').getAttribute("aria-label");
    await strip.getByRole("button", { name: `${label(0)}, 0 events` }).focus();
    // Forward over the week's end, one press at a time: the focus follows the selection onto the next week's Monday.
    for (let i = 0; i < toNextWeek; i++) await p.page.keyboard.press("ArrowRight");
    assert.equal(await pressed(), `${label(toNextWeek)}, 0 events`);
    assert.equal(await focused(), `${label(toNextWeek)}, 0 events`);
    // And back over the week's start.
    await p.page.keyboard.press("ArrowLeft");
    assert.equal(await pressed(), `${label(toNextWeek - 1)}, 0 events`);
    assert.equal(await focused(), `${label(toNextWeek - 1)}, 0 events`);
    // The arrows stop at the first loaded day, with the focus still on it.
    for (let i = 0; i < 14; i++) await p.page.keyboard.press("ArrowLeft");
    assert.equal(await focused(), `${label(monday)}, 0 events`);

    // The week buttons: the next week's button keeps the focus; going back to the first week disables the
    // previous-week button, and the focus moves to the selected day rather than being lost.
    await p.page.getByRole("button", { name: "Next week" }).focus();
    await p.page.keyboard.press("Enter");
    assert.equal(await focused(), "Next week");
    await p.page.getByRole("button", { name: "Previous week" }).focus();
    await p.page.keyboard.press("Enter");
    assert.equal(await p.page.getByRole("button", { name: "Previous week" }).isDisabled(), true);
    assert.equal(await focused(), `${label(monday)}, 0 events`);
    await p.page.keyboard.press("ArrowRight");
    assert.equal(await pressed(), `${label(monday + 1)}, 0 events`);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});

describe("mail", () => {
  const threads = [
    { thread_id: "t1", subject: "Re: Fwd: Budget", sender_name: "Ana", sender_email: "ana@example.com", latest_message_date: new Date(NOW).toISOString(), is_unread: true },
    { thread_id: "t2", subject: "Lunch", sender_name: "Ben", sender_email: "ben@example.com", latest_message_date: new Date(NOW - 3600_000).toISOString() },
  ];
  async function openMail() {
    const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, { answers: { ...common, activity_report: null }, kv: { "ui.onboarded": "1" }, viewport: { width: 480, height: 640 } });
    await scriptAssistant(p);
    await p.page.evaluate((threads) => {
      window.__api = [];
      window.__archiveFails = true;
      window.__VORY_STANDIN__.handle("mail_send", () => ({ success: true }));
      window.__VORY_STANDIN__.handle("api_request", (a) => {
        window.__api.push(a);
        if (a.path.startsWith("/api/v1/inbox/")) return { threads };
        if (a.path.startsWith("/api/v1/archive/") && window.__archiveFails) throw new Error("Server said no.");
        if (a.path === "/api/v1/email-archive/t2/thread")
          return {
            messages: [{ id: "m2", message_id: "m2", sender_name: "Ben", sender_email: "ben@example.com", to: ["me@example.com", "Cy <cy@example.com>", "di@example.com"], attachments: [{ filename: "menu.pdf" }], body: "Thursday?\n-- \nBen, Office manager\n\nOn Mon, Ana wrote:\n> Lunch soon" }],
            suggested_replies: ["Thursday works", { text: "Can we do Friday?" }, "thursday works", ""],
          };
        if (a.path === "/api/v1/chat/email/draft-reply") return 'data: {"text":"Thursday at noon "}\ndata: {"text":"works for me."}\n';
        if (a.path.includes("/thread")) return { messages: [{ id: "msg1", message_id: "msg1", sender_name: "Ana", sender_email: "ana@example.com", body_html: '<p>Numbers <b>attached</b><img src="https://tracker.example/p.gif" onerror="window.__pwned=2"><script>window.__pwned=1</script><a href="javascript:alert(1)">x</a><div onclick="window.__pwned=3">y</div></p>' }] };
        return { success: true };
      });
    }, threads);
    await p.emit("panel:view", "mail");
    await p.page.locator('[data-thread="t1"]').waitFor();
    return p;
  }

  test("a failed archive brings the thread back with its sentence", async () => {
    const p = await openMail();
    assert.equal(await p.page.locator('[data-thread="t1"]').getByText("Budget", { exact: true }).count(), 1);
    await p.page.locator('[data-thread="t1"]').getByRole("button", { name: "Archive" }).click();
    await p.page.getByRole("status").filter({ hasText: "Couldn't archive it. Server said no." }).waitFor();
    await p.page.locator('[data-thread="t1"]').waitFor();
    await p.page.evaluate(() => (window.__archiveFails = false));
    await p.page.locator('[data-thread="t2"]').getByRole("button", { name: "Archive" }).click();
    await p.page.getByRole("status").filter({ hasText: "Archived" }).waitFor();
    assert.equal(await p.page.locator('[data-thread="t2"]').count(), 0);
    await p.page.getByRole("button", { name: "Undo" }).click();
    await p.page.locator('[data-thread="t2"]').waitFor();
    const puts = (await p.page.evaluate(() => window.__api)).filter((a) => a.path === "/api/v1/archive/t2").map((a) => a.body);
    assert.deepEqual(puts, [{ archived: true }, { archived: false }]);
    await p.page.screenshot({ path: join(shots, "mail-compact.png") });
    await p.page.setViewportSize({ width: 760, height: 720 });
    await p.page.screenshot({ path: join(shots, "mail-expanded.png") });
    await p.page.setViewportSize({ width: 480, height: 640 });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("the thread's More (⌘K) menu runs its actions, the shortcut opens it in place of search, Escape closes only the menu", async () => {
    const p = await openMail();
    await p.page.evaluate(() => (window.__archiveFails = false));
    await p.page.locator('[data-thread="t2"] [data-row]').click();
    await p.page.getByText("Thursday?").waitFor();
    await p.page.getByRole("button", { name: "More (⌘K)" }).click();
    const menu = p.page.getByRole("menu", { name: "Thread actions" });
    assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["Mark done", "Archive", "Mark unread", "Move to trash…", "Open in Vory on the web", "Ask Vory about this thread"]);
    await menu.getByRole("menuitem", { name: "Mark unread" }).click();
    await p.page.getByRole("status").filter({ hasText: "Marked unread" }).waitFor();
    assert.equal(await menu.count(), 0);
    const reads = (await p.page.evaluate(() => window.__api)).filter((a) => a.path === "/api/v1/mark-read/t2").map((a) => a.body);
    assert.deepEqual(reads, [{ read: true }, { read: false }]);

    await p.page.getByRole("heading", { name: "Lunch" }).click();
    await p.page.keyboard.press("Control+k");
    await menu.waitFor();
    await p.page.waitForTimeout(100);
    assert.equal(await p.page.locator('[data-view="mail"]').count(), 1);
    await p.page.keyboard.press("Escape");
    await waitFor(async () => (await menu.count()) === 0);
    await p.page.getByRole("heading", { name: "Lunch" }).waitFor();

    await p.page.keyboard.press("Control+k");
    await p.page.keyboard.press("ArrowDown");
    await p.page.keyboard.press("Enter");
    await p.page.getByRole("status").filter({ hasText: "Archived" }).waitFor();
    await p.page.getByRole("searchbox", { name: "Search mail" }).waitFor();
    assert.equal(await p.page.locator('[data-thread="t2"]').count(), 0);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("a reply goes to the sender until Change recipients; after sending, Reply again opens a new one", async () => {
    const p = await openMail();
    await p.page.locator('[data-thread="t2"] [data-row]').click();
    await p.page.getByText("Reply to Ben", { exact: true }).waitFor();
    assert.equal(await p.page.getByRole("combobox", { name: "To" }).count(), 0);
    await p.page.getByRole("button", { name: "Change recipients" }).click();
    await p.page.locator('[data-recipient="ben@example.com"]').waitFor();
    await p.page.getByRole("textbox", { name: "Write your message" }).fill("Thursday it is.");
    assert.equal(await p.page.getByRole("button", { name: "Send" }).getAttribute("title"), "Send to Ben");
    await p.page.getByRole("button", { name: "Send" }).click();
    await p.page.getByText("Reply sent to ben@example.com").waitFor({ timeout: 8000 });
    const sent = (await p.page.evaluate(() => window.__api)).find((a) => a.path === "/api/v1/email/send");
    assert.deepEqual([sent.body.thread_id, sent.body.to, sent.body.content], ["t2", ["ben@example.com"], "Thursday it is."]);
    assert.equal(await p.page.getByRole("textbox", { name: "Write your message" }).count(), 0);
    await p.page.getByRole("button", { name: "Reply again" }).click();
    assert.equal(await p.page.getByRole("textbox", { name: "Write your message" }).inputValue(), "");
    await p.page.getByText("Reply to Ben", { exact: true }).waitFor();
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("each list says what it is loading, and search hints at what it finds", async () => {
    const p = await openMail();
    await p.page.evaluate(() => {
      window.__VORY_STANDIN__.handle("api_request", (a) => {
        if (a.path.startsWith("/api/v1/inbox/search?q=nothing")) return { threads: [] };
        // every list stays loading
        return new Promise(() => {});
      });
    });
    for (const [tab, text] of [["Sent", "Loading sent mail"], ["Archived", "Loading archived mail"], ["Updates", "Loading mail"]]) {
      await p.page.getByRole("tab", { name: tab }).click();
      await p.page.getByRole("status").filter({ hasText: text }).waitFor();
    }
    const box = p.page.getByRole("searchbox", { name: "Search mail" });
    await box.focus();
    await p.page.getByText("Try a sender, a subject or a word from the message.").waitFor();
    await box.fill("nothing");
    await box.press("Enter");
    await p.page.getByText("Nothing here").waitFor();
    await p.page.getByText("Try a sender, a subject or a word from the message.").waitFor();
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("recipients: a contact of the loaded threads or the backend's autocomplete is taken as a chip, a bad address is refused, Cc is kept in the draft", async () => {
    const p = await openMail();
    await p.page.evaluate(() => {
      window.__VORY_STANDIN__.handle("api_request", (a) => {
        if (a.path.startsWith("/api/v1/contacts/autocomplete")) return { contacts: [{ email: "carla@example.org", name: "Carla Diaz" }] };
        window.__api.push(a);
        if (a.path.startsWith("/api/v1/inbox/")) return { threads: [] };
        return { success: true };
      });
    });
    await p.page.getByRole("button", { name: "New message" }).click();
    const to = p.page.getByRole("combobox", { name: "To" });
    await to.fill("an");
    await p.page.getByRole("option", { name: "Ana · ana@example.com" }).waitFor();
    await to.press("Enter");
    await p.page.locator('[data-recipient="ana@example.com"]').waitFor();
    await to.fill("bob");
    await to.press("Enter");
    await p.page.getByText("bob isn't an email address.").waitFor();
    await to.fill("");
    await p.page.getByRole("button", { name: "Add Cc" }).click();
    const cc = p.page.getByRole("combobox", { name: "Cc" });
    await cc.fill("car");
    await p.page.getByRole("option", { name: "Carla Diaz · carla@example.org" }).waitFor();
    await cc.press("Tab");
    await p.page.locator('[data-recipient="carla@example.org"]').waitFor();
    await waitFor(async () => {
      const saved = (await p.calls("kv_set")).filter((c) => c.args.key === "ui.mail_draft.new").pop();
      const d = saved && JSON.parse(saved.args.value);
      return d && d.to.join() === "ana@example.com" && d.cc.join() === "carla@example.org";
    });
    // Backspace in an empty field takes the last recipient off.
    await to.press("Backspace");
    assert.equal(await p.page.locator('[data-recipient="ana@example.com"]').count(), 0);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("scrolling to the end of the inbox loads the next page with its cursor, and stops when there is none", async () => {
    const p = await openMail();
    const page = (from, n) => Array.from({ length: n }, (_, i) => ({ thread_id: `p${from + i}`, subject: `Subject ${from + i}`, sender_name: "Dee", sender_email: "dee@example.com", latest_message_date: new Date(NOW - (from + i) * 60_000).toISOString() }));
    await p.page.evaluate(([first, second]) => {
      window.__pages = [];
      window.__VORY_STANDIN__.handle("api_request", (a) => {
        if (!a.path.startsWith("/api/v1/inbox/")) return { success: true };
        window.__pages.push(a.path);
        return a.path.includes("before=c2") ? { threads: second } : { threads: first, next_cursor: "c2" };
      });
    }, [page(0, 50), page(50, 10)]);
    await p.page.getByRole("tab", { name: "Updates" }).click();
    await p.page.locator('[data-thread="p0"]').waitFor();
    for (let i = 0; i < 6 && !(await p.page.locator('[data-thread="p59"]').count()); i++) {
      await p.page.locator("[data-more]").scrollIntoViewIfNeeded().catch(() => undefined);
      await p.page.waitForTimeout(200);
    }
    await p.page.locator('[data-thread="p59"]').waitFor();
    const pages = await p.page.evaluate(() => window.__pages);
    assert.equal(pages.filter((x) => x.includes("before=c2")).length, 1);
    assert.equal(await p.page.locator("[data-more]").count(), 0);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("the reader folds signature and quoted text, lists the people, and starts a reply from a suggestion or from Vory", async () => {
    const p = await openMail();
    await p.page.locator('[data-thread="t2"] [data-row]').click();
    await p.page.getByText("Thursday?").waitFor();
    await p.page.getByText("To me@example.com, Cy +1").waitFor();
    await p.page.getByRole("list", { name: "Attachment" }).getByText("menu.pdf").waitFor();
    assert.equal(await p.page.getByText("Lunch soon").count(), 0);
    await p.page.getByRole("button", { name: "Show quoted text" }).click();
    await p.page.getByText("> Lunch soon").waitFor();
    await p.page.getByRole("button", { name: "Show signature" }).click();
    await p.page.getByText("Ben, Office manager").waitFor();
    await p.page.getByRole("region", { name: "People on this thread" }).getByText("Ben <ben@example.com>, me@example.com, Cy <cy@example.com>, di@example.com").waitFor();

    const replies = p.page.getByRole("group", { name: "Suggested replies" }).getByRole("button");
    assert.deepEqual(await replies.allTextContents(), ["Thursday works", "Can we do Friday?"]);
    const box = p.page.getByRole("textbox", { name: "Write your message" });
    await p.page.getByRole("button", { name: "Reply with “Can we do Friday?”" }).click();
    // The reply box fills on the next render after the click.
    await waitFor(async () => (await box.inputValue()) === "Can we do Friday?");

    await p.page.getByRole("button", { name: "Ask Vory to rewrite this reply" }).click();
    await p.page.getByRole("textbox", { name: "What should change?" }).fill("Say Thursday");
    await p.page.getByRole("button", { name: "Rewrite", exact: true }).click();
    await p.page.getByText("Vory wrote this").waitFor();
    assert.equal(await box.inputValue(), "Thursday at noon works for me.");
    const ask = (await p.page.evaluate(() => window.__api)).find((a) => a.path === "/api/v1/chat/email/draft-reply");
    assert.equal(ask.body.instruction.split("\n")[0], "Rewrite my draft reply below. Say Thursday");
    assert.ok(ask.body.instruction.includes('"""\nCan we do Friday?\n"""'));
    await p.page.getByRole("button", { name: "Undo", exact: true }).click();
    assert.equal(await box.inputValue(), "Can we do Friday?");

    await p.page.getByRole("button", { name: "Discard", exact: true }).click();
    await p.page.getByRole("alertdialog", { name: "Discard this reply?" }).getByRole("button", { name: "Keep" }).click();
    assert.equal(await box.inputValue(), "Can we do Friday?");
    await p.page.getByRole("button", { name: "Discard", exact: true }).click();
    await p.page.getByRole("alertdialog", { name: "Discard this reply?" }).getByRole("button", { name: "Discard" }).click();
    assert.equal(await box.inputValue(), "");
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });

  test("a reply with a ready attachment goes through mail_send after the hold; the body is sanitised", async () => {
    const p = await openMail();
    await p.page.locator('[data-thread="t1"] [data-row]').click();
    await p.page.getByText("attached").waitFor();
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await p.page.locator(".mail-body img[src]").count(), 0);
    assert.equal(await p.page.locator(".mail-body a[href]").count(), 0);
    assert.equal(await p.page.locator(".mail-body [onerror], .mail-body [onclick]").count(), 0);
    // sanitising hostile markup compiles none of its handlers: no console error, no policy report
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    const box = p.page.getByRole("textbox", { name: "Write your message" });
    await box.fill("Here are the numbers.");
    await pasteFiles(p.page, 'textarea[aria-label="Write your message"]', [{ name: "numbers.pdf", type: "application/pdf", bytes: 2 * 1024 * 1024 }]);
    await p.page.locator('[data-chip="ready"]').waitFor();
    assert.equal((await p.calls("attach_upload")).length, 0);
    const bytes = (await p.calls("attach_bytes"))[0].args;
    assert.equal(bytes.base64.length, Math.ceil((2 * 1024 * 1024) / 3) * 4);
    await p.page.getByRole("button", { name: "Send" }).click();
    await p.page.getByText(/Sending in \d…/).waitFor();
    assert.equal((await p.calls("mail_send")).length, 0);
    await waitFor(async () => (await p.calls("mail_send")).length === 1, { timeout: 8000 });
    const sent = (await p.calls("mail_send"))[0].args;
    assert.equal(sent.kind, "reply");
    assert.deepEqual(sent.attachments, ["att-1"]);
    assert.equal(sent.body.thread_id, "t1");
    assert.equal(sent.body.content, "Here are the numbers.");
    await waitFor(async () => (await p.calls("activity_report")).length === 1);
    await p.page.getByText("Reply sent to ana@example.com").waitFor();
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });
});
