// Views that hand a question to Ask: what lands in Ask's composer, and what Ask then sends.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { join } from "node:path";
import { NOW, SHOTS as shots, openPage, pageSuite, panelAnswers, waitFor } from "./harness.mjs";

const suite = pageSuite(before, after);
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const common = panelAnswers({
  panel_set_size: "expanded",
  favicon: null,
  prefs_get: { prefs: { ask_sees_screen: false, clipboard_history: true, folders: [] }, locks: {} },
  ask_context: null,
  ask_top_apps: [],
  clips: [
    { id: 1, text: "Ship the billing fix by Friday", app: "Slack", kind: "text", pinned: false, at_ms: NOW - 60_000, title: null, width: null, height: null },
    { id: 2, text: "", app: "Figma", kind: "image", pinned: false, at_ms: NOW - 120_000, title: "Logo", width: 1, height: 1 },
  ],
  dictations: [],
  clip_ocr_all: {},
  clip_image: `data:image/png;base64,${PNG}`,
  search_activity_status: { available: true, days: 3 },
  search: [],
  search_files: [],
  search_activity: [],
  meetings_list: [{ id: "m-9", title: "Pricing review", started_at: new Date(NOW - 86_400_000).toISOString() }],
  calc: null,
  activity_feed: [],
  daylog_stretches: [],
  task_evidence: [],
  ask_send: null,
  attach_bytes: { id: "att-1", name: "Clipboard image.png", mime: "image/png", size: 68 },
  attach_upload: "file-1",
});

// A backend of one task whose agent run the test scripts, step by step.
function backend({ agent = [], apps = [] } = {}) {
  const requests = [];
  const task = { id: "t1", title: "Renew the domain", status: "open", priority: "medium", role: "owner", created_at: new Date(NOW - 86_400_000).toISOString(), updated_at: new Date(NOW).toISOString() };
  const handler = async ({ method, path, body }) => {
    requests.push({ method, path, body });
    const [bare] = path.split("?");
    if (bare === "/api/v1/tasks/") return { tasks: [task], has_more: false };
    if (bare === "/api/v1/tasks/counts") return { open: 1 };
    if (bare === "/api/v1/tasks/t1") return task;
    if (bare === "/api/v1/chat/task-agent/t1/start") return { ok: true };
    if (bare === "/api/v1/chat/task-agent/t1/approve") return { ok: true };
    if (bare === "/api/v1/chat/task-agent/t1") return { events: agent.shift() ?? [] };
    if (bare === "/api/v1/calendar/upcoming") return [{ key: "ev-1", title: "Board review", start_ms: NOW + 30 * 60_000, end_ms: NOW + 90 * 60_000 }];
    if (bare === "/api/v1/pulse/signals") return [{ id: "s1", provider: "github", kind: "pr_merged", ref: "#42", title: "Faster exports", detail: "Exports stream rows", url: "https://github.com/acme/app/pull/42", created_at: new Date(NOW - 3_600_000).toISOString() }];
    if (bare === "/api/v1/integrations/composio/status") return { enabled: true, connections: apps.map((toolkit) => ({ toolkit, id: `c-${toolkit}` })) };
    if (method === "GET") return [];
    return {};
  };
  return { requests, handler };
}

// These walk through several views in one page, so each step gets more time on a loaded machine.
const open = async (opts = {}) => {
  const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, { kv: { "ui.onboarded": "1" }, viewport: { width: 900, height: 700 }, ...opts, answers: { ...common, ...(opts.answers ?? {}) } });
  p.page.setDefaultTimeout(10_000);
  return p;
};
const until = (fn) => waitFor(fn, { timeout: 10_000 });
const goTo = (p, view, params = {}) => p.emit("panel:view", { view, ...params });
const question = (p) => p.page.getByRole("textbox", { name: "Question" });

async function search(p, q) {
  await goTo(p, "search");
  const box = p.page.getByRole("searchbox", { name: "Search" });
  await box.fill(q);
  return box;
}

describe("hand-overs to Ask", () => {
  test("search results: a clip and an activity hit as quotes, an image clip as an attachment, a meeting as context, an event to prepare", async () => {
    const b = backend();
    const p = await open({
      backend: b.handler,
      answers: { search_activity: [{ date: "2026-03-04", start_ms: new Date(2026, 2, 4, 15, 7).getTime(), app: "Firefox", title: "Invoices", snippet: "Invoice 4411 approved" }] },
    });

    // A clip: Enter hands its text to Ask as the start of a question, and nothing is sent.
    await goTo(p, "search");
    const clip = p.page.getByRole("option").filter({ hasText: "Ship the billing fix" });
    await clip.getByText("Ship the billing fix").first().click();
    await p.page.getByRole("searchbox", { name: "Search" }).press("Enter");
    await until(async () => (await question(p).inputValue()) === "“Ship the billing fix by Friday” (from Slack)\n\n");
    assert.equal((await p.calls("ask_send")).length, 0);

    // An image clip: the full picture is stored once as an attachment and Ask shows it as a chip.
    await goTo(p, "search");
    await p.page.getByRole("option").filter({ hasText: "Image (1×1)" }).click();
    await p.page.getByRole("button", { name: "Use in answer" }).click();
    await p.page.getByText("Clipboard image.png").waitFor();
    const stored = await p.calls("attach_bytes");
    assert.equal(stored.length, 1);
    assert.deepEqual(stored[0].args, { base64: PNG, mime: "image/png", name: "Clipboard image.png" });
    assert.equal((await p.calls("clip_image")).filter((c) => c.args.thumb === false).length, 1);

    // An activity hit quotes what was on screen, where and when.
    await search(p, "invoice");
    await p.page.getByRole("option").filter({ hasText: "Invoice 4411" }).getByRole("button", { name: "Use in answer" }).click();
    await until(async () => (await question(p).inputValue()).startsWith("“Invoice 4411 approved” (on screen in Firefox, "));

    // A meeting becomes the question's context.
    await search(p, "pricing");
    const meeting = p.page.getByRole("option").filter({ hasText: "Pricing review" });
    await meeting.getByText("Pricing review").click();
    // Selected, the row also shows its actions; the title keeps its room beside them whatever the hour's label.
    assert.ok(await meeting.getByText("Pricing review").evaluate((e) => e.clientWidth > 0 && e.scrollWidth <= e.clientWidth), "the selected meeting shows its whole title");
    await meeting.getByRole("button", { name: "Ask about this meeting" }).click();
    await question(p).waitFor();
    assert.equal(await question(p).getAttribute("placeholder"), "Ask about this meeting, or draft a follow-up…");
    await p.page.getByRole("button", { name: "Ask without this context" }).waitFor();

    // The next event is offered for preparation.
    await search(p, "next meeting");
    await p.page.getByRole("option").filter({ hasText: "Board review" }).getByRole("button", { name: "Prepare" }).click();
    await until(async () => (await question(p).inputValue()) === "Help me prepare for “Board review”: who is in it, what we last discussed and what is open.");
    await p.page.screenshot({ path: join(shots, "handover-prepare.png") });
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });

  test("an image clip that is gone says so and hands nothing over", async () => {
    const p = await open({ backend: backend().handler, failures: { clip_image: "No such clip" } });
    await goTo(p, "search");
    await p.page.getByRole("option").filter({ hasText: "Image (1×1)" }).click();
    await p.page.getByRole("button", { name: "Use in answer" }).click();
    await p.page.getByText("That image is gone.").waitFor();
    assert.equal((await p.calls("attach_bytes")).length, 0);
    await p.page.close();
  });

  test("Pulse's follow-up is posted through Ask when Slack is connected", async () => {
    const b = backend({ apps: ["slack", "github"] });
    const p = await open({ backend: b.handler });
    await goTo(p, "activity", { tab: "pulse" });
    await p.page.getByText("Tell the team about #42 in Slack?").waitFor();
    await p.page.getByRole("button", { name: "Post in Slack" }).click();
    await until(async () => (await p.calls("ask_send")).length === 1);
    const [send] = await p.calls("ask_send");
    assert.equal(
      send.args.message,
      "Faster exports. Exports stream rows (https://github.com/acme/app/pull/42). Read the pull request with GitHub, then write a short Slack note for the team on what shipped and why it matters, in plain words, and post it with my Slack connection. If you are not sure which channel, ask me before posting.",
    );
    // No task is made from it.
    assert.equal(b.requests.filter((r) => r.method === "POST" && r.path.startsWith("/api/v1/tasks")).length, 0);
    await p.page.close();
  });

  test("without Slack there is no follow-up to post", async () => {
    const p = await open({ backend: backend({ apps: ["github"] }).handler });
    await goTo(p, "activity", { tab: "pulse" });
    await p.page.getByText("Nothing to decide").waitFor();
    await p.page.close();
  });

  test("a task: its composer asks with the task as context; Assign to Vory runs the agent through an approval", async () => {
    const b = backend({
      agent: [
        [],
        [{ id: 1, type: "agent_started" }, { id: 2, type: "agent_step", text: "Looking up the registrar" }],
        [{ id: 3, type: "agent_approval", actions: [{ tool_use_id: "tu-1", summary: "Pay 12 € to Gandi" }] }],
        [{ id: 3, type: "agent_approval", status: "approved", actions: [{ tool_use_id: "tu-1", summary: "Pay 12 € to Gandi" }] }, { id: 4, type: "agent_done", text: "Renewed for a year" }],
      ],
    });
    const p = await open({ backend: b.handler, clock: true });
    await goTo(p, "tasks", { id: "t1" });
    await p.page.getByRole("button", { name: "Assign to Vory" }).click();
    await p.page.getByText("Vory is on it").waitFor();
    assert.ok(b.requests.some((r) => r.method === "POST" && r.path === "/api/v1/chat/task-agent/t1/start"));
    await p.page.getByText("Vory is working").waitFor();
    await p.page.clock.fastForward(2100);
    await p.page.getByText("Looking up the registrar").waitFor();
    await p.page.clock.fastForward(2100);
    await p.page.getByText("Needs your approval").waitFor();
    await p.page.getByText("Pay 12 € to Gandi").waitFor();
    const polls = b.requests.filter((r) => r.method === "GET" && r.path.startsWith("/api/v1/chat/task-agent/t1"));
    assert.match(polls[polls.length - 1].path, /after=2/);
    await p.page.getByRole("button", { name: "Approve" }).click();
    await until(() => b.requests.some((r) => r.path === "/api/v1/chat/task-agent/t1/approve"));
    assert.deepEqual(b.requests.find((r) => r.path === "/api/v1/chat/task-agent/t1/approve").body, { decisions: [{ tool_use_id: "tu-1", approve: true }] });
    await p.page.clock.fastForward(2100);
    await p.page.getByText("Finished").waitFor();
    await p.page.getByRole("button", { name: "Assign to Vory" }).waitFor();
    const after = b.requests.length;
    await p.page.clock.fastForward(10_000);
    assert.equal(b.requests.filter((r, k) => k >= after && r.path.startsWith("/api/v1/chat/task-agent/")).length, 0);
    await p.page.screenshot({ path: join(shots, "tasks-agent.png") });

    await question(p).fill("What is left on this?");
    await question(p).press("Enter");
    await until(async () => (await p.calls("ask_send")).length === 1);
    const [send] = await p.calls("ask_send");
    assert.match(send.args.message, /Renew the domain/);
    assert.match(send.args.message, /What is left on this\?$/);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});
