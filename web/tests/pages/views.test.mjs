import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { join } from "node:path";
import { SHOTS as shots, openPage, pageSuite, panelAnswers, snapshotRecord, waitFor } from "./harness.mjs";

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
  test("a question streams text, steps and a widget; approving continues after a blank line", async () => {
    const p = await openAsk();
    const send = await ask(p, "Add lunch with Ana tomorrow");
    assert.match(send.message, /^\[Window behind Vory — .*app: Chrome; site: github\.com; title: “Pull request #12”\]\nAdd lunch with Ana tomorrow$/);
    assert.equal(send.threadId, null);
    assert.equal("attachments" in send, false);
    await p.page.locator("[data-thinking]").waitFor();

    await p.emit("ask:event", ev(send.id, "progress", { text: "Checking your calendar" }));
    await p.emit("ask:event", ev(send.id, "text", { text: "You are free at noon." }));
    await p.emit("ask:event", ev(send.id, "frame", { card: "widget", data: { tool_name: "weather", view: { kind: "weather", title: "Lisbon", value: "21°" } } }));
    await p.page.getByText("You are free at noon.").waitFor();
    await p.page.getByText("Checking your calendar").waitFor();
    await p.page.locator('[data-widget="weather"]').waitFor();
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
    await p.page.evaluate(async () => {
      const c = document.createElement("canvas");
      c.width = 40;
      c.height = 20;
      c.getContext("2d").fillRect(0, 0, 40, 20);
      const blob = await new Promise((r) => c.toBlob(r, "image/png"));
      const dt = new DataTransfer();
      dt.items.add(new File([blob], "shot.png", { type: "image/png" }));
      document.querySelector('textarea[aria-label="Question"]').dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await p.page.locator('[data-chip="ready"]').waitFor();
    assert.equal((await p.calls("attach_upload")).length, 1);
    const bytes = (await p.calls("attach_bytes"))[0].args;
    assert.equal(bytes.name, "shot.png");
    assert.equal(bytes.mime, "image/png");
    assert.match(await p.page.locator('[data-chip="ready"] img').getAttribute("src"), /^data:image\/jpeg;base64,/);

    await p.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(21 * 1024 * 1024)], "big.pdf", { type: "application/pdf" }));
      document.querySelector('textarea[aria-label="Question"]').dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await p.page.getByText("Over 20 MB, too large for Ask").waitFor();
    assert.equal((await p.calls("attach_bytes")).length, 1);

    const send = await ask(p, "What is in this picture?");
    assert.deepEqual(send.attachments, ["att-1"]);
    await p.page.locator(`[data-turn="${send.id}"]`).getByText("shot.png").waitFor();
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
    await box.press("Enter");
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
  const meeting = { id: "m1", title: "Design review", status: "done", summary: "We agreed.", started_at: "2026-03-02T10:00:00Z", ended_at: "2026-03-02T11:00:00Z", notes_html: "", action_items: [{ text: "Send the deck", owner: "Ana" }], transcript: "Ana: hello\nBen: hi" };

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

  test("two pasted images and a 25 MB file give two uploading images and the size message", async () => {
    const { p, editor } = await openMeeting();
    await p.page.evaluate(() => (window.__refuse = false));
    await editor.click();
    await p.page.keyboard.type("Board");
    await p.page.evaluate(async () => {
      const png = async () => {
        const c = document.createElement("canvas");
        c.width = 30;
        c.height = 20;
        c.getContext("2d").fillRect(0, 0, 30, 20);
        return new Promise((r) => c.toBlob(r, "image/png"));
      };
      const dt = new DataTransfer();
      dt.items.add(new File([await png()], "one.png", { type: "image/png" }));
      dt.items.add(new File([await png()], "two.png", { type: "image/png" }));
      dt.items.add(new File([new Uint8Array(25 * 1024 * 1024)], "big.pdf", { type: "application/pdf" }));
      document.querySelector(".ProseMirror").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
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
});

describe("calendar", () => {
  test("an event recorded 5 minutes after its start offers Open notes; one recorded 15 minutes before does not", async () => {
    const now = Date.now();
    const iso = (min) => new Date(now + min * 60_000).toISOString();
    const events = [
      { id: "e1", subject: "Standup", start: { dateTime: iso(-30) }, end: { dateTime: iso(30) }, organizer: { email: "ada@example.com" } },
      { id: "e2", subject: "Review", start: { dateTime: iso(-20) }, end: { dateTime: iso(40) }, organizer: { email: "bob@example.com" }, attendees: [{ email: "ada@example.com", name: "Ada" }] },
    ];
    const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, {
      answers: { ...common, meetings_list: [{ id: "m-standup", title: "standup", started_at: iso(-25) }, { id: "m-review", title: "Review", started_at: iso(-35) }] },
      kv: { "ui.onboarded": "1" },
      viewport: { width: 480, height: 640 },
    });
    await p.page.evaluate((events) => {
      window.__VORY_STANDIN__.handle("api_request", ({ path }) => {
        if (path.startsWith("/api/v1/aurinko/calendar/events")) return { records: events };
        if (path.startsWith("/api/v1/calendar/upcoming")) return { connected: true, providers: [], events: [] };
        throw new Error("Couldn't find that.");
      });
    }, events);
    await p.emit("panel:view", "calendar");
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

describe("mail", () => {
  const threads = [
    { thread_id: "t1", subject: "Re: Fwd: Budget", sender_name: "Ana", sender_email: "ana@example.com", latest_message_date: new Date().toISOString(), is_unread: true },
    { thread_id: "t2", subject: "Lunch", sender_name: "Ben", sender_email: "ben@example.com", latest_message_date: new Date(Date.now() - 3600_000).toISOString() },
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
        if (a.path.includes("/thread")) return { messages: [{ id: "msg1", message_id: "msg1", sender_name: "Ana", sender_email: "ana@example.com", body_html: '<p>Numbers <b>attached</b><img src="https://tracker.example/p.gif"><script>window.__pwned=1</script><a href="javascript:alert(1)">x</a></p>' }] };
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

  test("a reply with a ready attachment goes through mail_send after the hold; the body is sanitised", async () => {
    const p = await openMail();
    await p.page.locator('[data-thread="t1"] [data-row]').click();
    await p.page.getByText("attached").waitFor();
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await p.page.locator(".mail-body img[src]").count(), 0);
    assert.equal(await p.page.locator(".mail-body a[href]").count(), 0);
    const box = p.page.getByRole("textbox", { name: "Write your message" });
    await box.fill("Here are the numbers.");
    await p.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(2 * 1024 * 1024)], "numbers.pdf", { type: "application/pdf" }));
      document.querySelector('textarea[aria-label="Write your message"]').dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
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
