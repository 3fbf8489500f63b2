// The Tasks view beyond plain lists: projects, collapsed groups, what the user has seen, device evidence on
// rows, the composer, and a task's detail with its fields, files, threads and activity.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { join } from "node:path";
import { NOW, SHOTS as shots, openPage, pageSuite, panelAnswers, waitFor } from "./harness.mjs";

const suite = pageSuite(before, after);
const HOUR = 3_600_000;
const iso = (ms) => new Date(ms).toISOString();
const ymd = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
const today = new Date(NOW);
const tomorrow = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1);

const common = panelAnswers({ favicon: null, prefs_get: { prefs: { clipboard_history: true, folders: [] }, locks: {} }, activity_feed: [], daylog_stretches: [], task_evidence: [] });

// A task backend that records every request, keeps its tasks in memory and fails what a test asks it to:
// `fail` maps "METHOD /path" to the message of the next failures (a list, used up one per request).
function backend({ tasks = [], projects = [], detail = {}, sources = [], members = null, mentions = [], inbox = [], fail = {} } = {}) {
  const requests = [];
  const list = tasks.map((t) => ({ status: "open", priority: "medium", role: "owner", created_at: iso(NOW - 5 * HOUR), updated_at: iso(NOW - 3 * HOUR), ...t }));
  let made = 0;
  const handler = async ({ method, path, body }) => {
    requests.push({ method, path, body });
    const [bare] = path.split("?");
    const failing = fail[`${method} ${bare}`];
    if (failing?.length) throw new Error(failing.shift());
    const byId = (p) => list.find((t) => `/api/v1/tasks/${t.id}` === p);
    if (method === "GET" && bare === "/api/v1/tasks/") return { tasks: list, has_more: false };
    if (bare === "/api/v1/tasks/counts") return { open: list.length };
    if (bare === "/api/v1/tasks/projects") return { projects };
    if (bare === "/api/v1/tasks/org-users") return members ?? { members: [] };
    if (bare === "/api/v1/chat/mentions/search") return { results: mentions };
    if (bare === "/api/v1/inbox/") return { threads: inbox };
    if (method === "POST" && bare === "/api/v1/tasks/") {
      const t = { id: `n${++made}`, ...body, role: "owner", created_at: iso(NOW), updated_at: iso(NOW) };
      list.unshift(t);
      return t;
    }
    const src = /^\/api\/v1\/tasks\/([^/]+)\/sources(?:\/(.+))?$/.exec(bare);
    if (src) {
      if (method === "POST") sources.push({ id: `s${sources.length + 10}`, ...body, title: "Linked" });
      if (method === "DELETE") sources.splice(sources.findIndex((s) => s.id === src[2]), 1);
      return method === "GET" ? sources : {};
    }
    if (method === "POST" && /\/activity$/.test(bare)) return {};
    const t = byId(bare);
    if (t && method === "PATCH") return Object.assign(t, body, { updated_at: iso(NOW + requests.length * 1000) });
    if (t && method === "GET") return { ...t, ...(detail[t.id] ?? {}) };
    if (t && method === "DELETE") return {};
    if (bare.startsWith("/api/v1/chat/task-agent")) return { events: [] };
    if (method === "GET") return bare.includes("calendar") ? { events: [] } : [];
    return {};
  };
  const patches = (id) => requests.filter((r) => r.method === "PATCH" && r.path === `/api/v1/tasks/${id}`).map((r) => r.body);
  return { requests, handler, patches, fail };
}

const open = async (opts = {}) => {
  const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, { viewport: { width: 720, height: 760 }, ...opts, kv: { "ui.onboarded": "1", ...(opts.kv ?? {}) }, answers: { ...common, ...(opts.answers ?? {}) } });
  p.page.setDefaultTimeout(10_000);
  return p;
};
const goTo = (p, view, params = {}) => p.emit("panel:view", { view, ...params });
const stored = async (p, key) => {
  const sets = (await p.calls("kv_set")).filter((c) => c.args.key === key);
  return sets.length ? JSON.parse(sets[sets.length - 1].args.value) : undefined;
};
const row = (p, title) => p.page.locator("[data-row]").filter({ has: p.page.getByRole("button", { name: title, exact: true }) });

describe("the task list", () => {
  test("the project filter, collapsed groups, rows changed since last seen and rows that look finished", async () => {
    const b = backend({
      tasks: [
        { id: "t1", title: "Send the deck", project_id: "p1", due_date: ymd(today) },
        { id: "t2", title: "Book the venue", updated_at: iso(NOW - 60_000) },
        { id: "t3", title: "Draft the agenda", project_id: "p1" },
      ],
      projects: [
        { id: "p1", name: "Website" },
        { id: "p2", name: "Offsite" },
      ],
    });
    const evidence = [{ id: 5, task_id: "t3", kind: "mail", label: "Sent the agenda to Dana", detail: null, at_ms: NOW - 60_000, suggestion: "done" }];
    const p = await open({ backend: b.handler, kv: { "ui.tasks.since": JSON.stringify(NOW - 2 * HOUR), "ui.tasks.collapsed": JSON.stringify(["Later", "Nonsense"]) } });
    await goTo(p, "tasks");
    await p.page.getByRole("button", { name: "Send the deck", exact: true }).waitFor();

    // "Later" was stored collapsed: its rows are hidden until it is opened again.
    const later = p.page.getByRole("region", { name: "Later" }).getByRole("button", { name: /^Later/ });
    assert.equal(await later.getAttribute("aria-expanded"), "false");
    assert.equal(await p.page.getByRole("button", { name: "Book the venue", exact: true }).count(), 0);
    await later.click();
    await p.page.getByRole("button", { name: "Book the venue", exact: true }).waitFor();
    assert.deepEqual(await stored(p, "ui.tasks.collapsed"), []);
    await p.page.getByRole("region", { name: "Today" }).getByRole("button", { name: /^Today/ }).click();
    assert.equal(await p.page.getByRole("button", { name: "Send the deck", exact: true }).count(), 0);
    assert.deepEqual(await stored(p, "ui.tasks.collapsed"), ["Today"]);
    await p.page.getByRole("region", { name: "Today" }).getByRole("button", { name: /^Today/ }).click();

    // Only the task changed after tracking began is marked, until it is opened.
    const mark = (title) => row(p, title).getByRole("img", { name: "Changed since you last opened it" });
    assert.equal(await mark("Book the venue").count(), 1);
    assert.equal(await mark("Send the deck").count(), 0);
    await p.page.getByRole("button", { name: "Book the venue", exact: true }).click();
    await p.page.getByRole("button", { name: "Back to tasks" }).click();
    await p.page.getByRole("button", { name: "Book the venue", exact: true }).waitFor();
    assert.equal(await mark("Book the venue").count(), 0);
    assert.deepEqual(await stored(p, "ui.tasks.seen"), { t2: NOW - 60_000 });

    // Device evidence flags its task's row, and a change of evidence is picked up.
    assert.equal(await p.page.getByText("Looks finished:").count(), 0);
    await p.answer("task_evidence", evidence);
    await p.emit("task:evidence", { task_id: "t3" });
    await row(p, "Draft the agenda").getByRole("button", { name: "Looks finished: Sent the agenda to Dana" }).waitFor();

    const filter = p.page.getByRole("combobox", { name: "Filter by project" });
    await filter.selectOption({ label: "Website" });
    await waitFor(async () => (await p.page.getByRole("button", { name: "Book the venue", exact: true }).count()) === 0);
    await p.page.getByRole("button", { name: "Draft the agenda", exact: true }).waitFor();
    assert.equal(await stored(p, "ui.tasks.project_filter"), "p1");
    await filter.selectOption({ label: "Offsite" });
    await p.page.getByText("No tasks in Offsite.").waitFor();
    await filter.selectOption({ label: "No project" });
    await p.page.getByRole("button", { name: "Book the venue", exact: true }).waitFor();
    assert.equal(await p.page.getByRole("button", { name: "Send the deck", exact: true }).count(), 0);
    await p.page.screenshot({ path: join(shots, "tasks-projects.png") });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("a stored filter on a project of its own shows its tasks; with every task in a project, No project says so", async () => {
    const b = backend({ tasks: [{ id: "t1", title: "Send the deck", project_id: "p1" }], projects: [{ id: "p1", name: "Website" }] });
    const p = await open({ backend: b.handler, kv: { "ui.tasks.project_filter": JSON.stringify("none") } });
    await goTo(p, "tasks");
    await p.page.getByText("Every task here has a project.").waitFor();
    assert.equal(await p.page.getByRole("combobox", { name: "Filter by project" }).inputValue(), "none");
    await p.page.close();
  });

  test("an undo that fails says so; New task takes a pasted block as title and description", async () => {
    const b = backend({ tasks: [{ id: "t1", title: "Send the deck" }] });
    const p = await open({ backend: b.handler });
    await goTo(p, "tasks");
    await p.page.getByRole("checkbox", { name: "Mark done: Send the deck" }).click();
    await p.page.getByRole("status").filter({ hasText: "Marked done: Send the deck" }).waitFor();
    b.requests.length = 0;
    // The next PATCH, the undo's, is refused.
    b.fail["PATCH /api/v1/tasks/t1"] = ["The tasks service is busy."];
    await p.page.getByRole("button", { name: "Undo" }).click();
    await p.page.getByRole("status").filter({ hasText: "Couldn’t undo: The tasks service is busy." }).waitFor();
    assert.deepEqual(b.patches("t1"), [{ status: "open" }]);

    await p.page.getByRole("button", { name: "New task" }).click();
    const title = p.page.getByRole("textbox", { name: "Task title" });
    const desc = p.page.getByRole("textbox", { name: "Task description" });
    assert.equal(await desc.getAttribute("placeholder"), "Add a description, or paste a block");
    await title.focus();
    await title.evaluate((el) => {
      const data = new DataTransfer();
      data.setData("text/plain", "\nCall the caterer\nAsk about vegan options\nand the budget\n");
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await waitFor(async () => (await title.inputValue()) === "Call the caterer");
    assert.equal(await desc.inputValue(), "Ask about vegan options\nand the budget");
    await p.page.getByRole("button", { name: "Add task" }).click();
    await p.page.getByRole("status").filter({ hasText: "Added: Call the caterer" }).waitFor();
    const post = b.requests.find((r) => r.method === "POST" && r.path === "/api/v1/tasks/");
    assert.equal(post.body.title, "Call the caterer");
    assert.equal(post.body.description, "Ask about vegan options\nand the budget");
    assert.equal(await title.inputValue(), "");
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("Pulse's Reply from Tasks opens Mail on the thread", async () => {
    const b = backend({ tasks: [{ id: "t1", title: "Send the deck" }], inbox: [{ id: "th5", subject: "Contract renewal", from: { name: "Dana" }, category: "critical", latest_message_at: iso(NOW - HOUR) }] });
    const p = await open({ backend: b.handler });
    await goTo(p, "tasks");
    await p.page.getByRole("button", { name: /^Pulse 1$/ }).click();
    await p.page.getByText("Contract renewal").first().waitFor();
    await p.page.getByRole("button", { name: "Reply" }).click();
    await p.page.locator('[data-view="mail"]').waitFor();
    const states = await p.emitted("panel:state");
    assert.equal(states[states.length - 1].payload.view, "mail");
    await p.page.close();
  });
});

describe("a task's detail", () => {
  test("visibility, assignee with the team list, flag, due-date choices and project, each reaching the backend", async () => {
    const b = backend({
      tasks: [{ id: "t1", title: "Send the deck", project_id: "p1" }],
      projects: [
        { id: "p1", name: "Website" },
        { id: "p2", name: "Offsite" },
      ],
      members: { members: [{ id: "u3", name: "Dana Li", email: "dana@example.com" }, { id: "u4", name: "Sam Roy", email: "sam@example.com" }] },
      fail: { "GET /api/v1/tasks/org-users": ["The team service is down."] },
    });
    const p = await open({ backend: b.handler });
    await goTo(p, "tasks", { id: "t1" });
    const last = () => b.patches("t1").at(-1);
    const saved = (text) => p.page.getByRole("status").filter({ hasText: text }).waitFor();

    await p.page.getByRole("combobox", { name: "Change who can see this" }).selectOption({ label: "Team" });
    await saved("Visibility saved: Team");
    assert.deepEqual(last(), { visibility: "team" });

    const assignee = p.page.getByRole("region", { name: "Assignee" });
    await assignee.getByRole("button", { name: "Me", exact: true }).click();
    await saved("Assignee saved: Ada");
    assert.deepEqual(last(), { assignee_user_id: "1" });
    await assignee.getByRole("button", { name: "Unassign" }).click();
    await saved("Assignee saved: Nobody");
    assert.deepEqual(last(), { assignee_user_id: null });
    const find = assignee.getByRole("searchbox", { name: "Find a person" });
    await find.fill("dana");
    await assignee.getByText("The team list didn’t load.").waitFor();
    await assignee.getByRole("button", { name: "Retry" }).click();
    await assignee.getByRole("button", { name: /^Dana Li/ }).click();
    await saved("Assignee saved: Dana Li");
    assert.deepEqual(last(), { assignee_user_id: "u3" });
    await assignee.getByText("Dana Li").waitFor();

    await p.page.getByRole("button", { name: "Task actions" }).click();
    await p.page.getByRole("menu", { name: "Task actions" }).getByRole("menuitem", { name: "Flag" }).click();
    await p.page.getByText("Flagged", { exact: true }).waitFor();
    assert.deepEqual(last(), { flagged: true });
    await p.page.getByRole("button", { name: "Task actions" }).click();
    await p.page.getByRole("menuitem", { name: "Remove flag" }).waitFor();
    await p.page.keyboard.press("Escape");
    await waitFor(async () => (await p.page.getByRole("menu").count()) === 0);

    await p.page.getByRole("button", { name: "Due date" }).click();
    const due = p.page.getByRole("menu", { name: "Due date" });
    assert.deepEqual(await due.getByRole("menuitem").allTextContents(), ["Today", "Tomorrow", "Next Monday", "No date", "Type a date"]);
    await due.getByRole("menuitem", { name: "Tomorrow" }).click();
    await saved("Due date saved: Tomorrow");
    assert.deepEqual(last(), { due_date: ymd(tomorrow) });
    await p.page.getByRole("button", { name: "Due date" }).getByText("Due tomorrow").waitFor();
    await p.page.getByRole("button", { name: "Due date" }).click();
    await p.page.getByRole("menuitem", { name: "Type a date" }).click();
    await p.page.getByLabel("Type a date").fill("2031-03-04");
    await waitFor(() => last()?.due_date === "2031-03-04");
    await p.page.getByRole("button", { name: "Due date" }).click();
    await p.page.getByRole("menuitem", { name: "No date" }).click();
    await waitFor(() => "due_date" in (last() ?? {}) && last().due_date === null);

    await p.page.getByRole("combobox", { name: "Change project" }).selectOption({ label: "Offsite" });
    await saved("Project saved: Offsite");
    assert.deepEqual(last(), { project_id: "p2" });
    // Later edits' answers, which carry no assignee name, keep the one shown.
    assert.equal(await assignee.getByText("Dana Li").count(), 1);
    await p.page.screenshot({ path: join(shots, "tasks-detail.png") });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("a refused field edit puts the old value back and says so; offline nothing is sent", async () => {
    const b = backend({ tasks: [{ id: "t1", title: "Send the deck", visibility: "private" }], fail: { "PATCH /api/v1/tasks/t1": ["Vory couldn’t save that."] } });
    const p = await open({ backend: b.handler });
    await goTo(p, "tasks", { id: "t1" });
    const vis = p.page.getByRole("combobox", { name: "Change who can see this" });
    await vis.selectOption({ label: "Everyone" });
    await p.page.getByText("Visibility not saved: Vory couldn’t save that.").waitFor();
    assert.equal(await vis.inputValue(), "private");
    await p.page.close();

    const q = await open({ backend: b.handler, answers: { snapshot: { ...common.snapshot, auth: { status: "offline", user: { id: 1, name: "Ada" } } } } });
    await goTo(q, "tasks", { id: "t1" });
    const before = b.requests.length;
    await q.page.getByRole("button", { name: "Task actions" }).click();
    await q.page.getByRole("menuitem", { name: "Flag" }).click();
    await q.page.getByText("Flag not saved: Edits need a connection. Nothing was changed.").waitFor();
    assert.equal(b.requests.slice(before).filter((r) => r.method !== "GET").length, 0);
    await q.page.close();
  });

  test("files and linked threads, the activity list and its count, and Task actions' Mark done", async () => {
    const sources = [
      { id: "s1", provider: "email", kind: "thread", ref: "th1", title: "Re: budget" },
      { id: "s2", provider: "drive", kind: "file", ref: "f1", name: "Plan.pdf", url: "https://drive.example/plan" },
    ];
    const b = backend({
      tasks: [{ id: "t1", title: "Send the deck" }],
      sources,
      mentions: [
        { type: "person", id: "u3", title: "Dana Li" },
        { type: "email", id: "m7", thread_id: "th7", title: "Venue options", subtitle: "Sam" },
      ],
      detail: {
        t1: {
          activity: [
            { id: 1, type: "status_changed", content: "Status set to In progress", created_at: iso(NOW - 2 * HOUR) },
            { id: 2, type: "comment", content: "Dana has the numbers", created_at: iso(NOW - HOUR), actor: { name: "Sam" } },
            { id: 3, type: "priority_changed", content: "Priority set to High", created_at: iso(NOW - 30 * 60_000) },
          ],
        },
      },
    });
    const p = await open({ backend: b.handler });
    await goTo(p, "tasks", { id: "t1" });
    const files = p.page.getByRole("region", { name: "Files and threads" });
    await files.getByRole("button", { name: "Re: budget", exact: true }).waitFor();
    await files.getByRole("button", { name: "Plan.pdf", exact: true }).click();
    await waitFor(async () => (await p.calls("open_link")).length === 1);
    assert.deepEqual((await p.calls("open_link"))[0].args, { url: "https://drive.example/plan" });

    await files.getByRole("button", { name: "Remove Re: budget" }).click();
    await waitFor(() => b.requests.some((r) => r.method === "DELETE" && r.path === "/api/v1/tasks/t1/sources/s1"));
    await waitFor(async () => (await files.getByRole("button", { name: "Re: budget", exact: true }).count()) === 0);

    await files.getByRole("searchbox", { name: "Link an email thread" }).fill("venue");
    await files.getByRole("button", { name: /^Venue options/ }).click();
    await waitFor(() => b.requests.some((r) => r.method === "POST" && r.path === "/api/v1/tasks/t1/sources"));
    assert.deepEqual(b.requests.find((r) => r.method === "POST" && r.path === "/api/v1/tasks/t1/sources").body, { provider: "email", kind: "thread", ref: "th7" });
    const search = b.requests.find((r) => r.path.startsWith("/api/v1/chat/mentions/search"));
    assert.equal(search.path, "/api/v1/chat/mentions/search?q=venue&scope=local&limit=8");
    assert.equal(await files.getByRole("button", { name: "Dana Li" }).count(), 0);

    await p.page.getByRole("region", { name: "Comments" }).getByText("Dana has the numbers").waitFor();
    const activity = p.page.getByRole("button", { name: "Activity · 2 changes" });
    await activity.click();
    await p.page.getByText("Priority set to High").waitFor();
    await p.page.getByText("Status set to In progress").waitFor();

    await p.page.getByRole("button", { name: "Task actions" }).click();
    await p.page.getByRole("menuitem", { name: "Mark done" }).click();
    await p.page.getByRole("status").filter({ hasText: "Marked done: Send the deck" }).waitFor();
    assert.deepEqual(b.patches("t1").at(-1), { status: "done" });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("a task that fails to load offers a retry; one the backend cannot find is gone", async () => {
    const b = backend({ tasks: [{ id: "t1", title: "Send the deck" }], fail: { "GET /api/v1/tasks/t9": ["The tasks service is busy."], "GET /api/v1/tasks/t8": ["Vory couldn't find that."] } });
    const later = { id: "t9", title: "File the expenses", status: "done", priority: "medium", role: "owner", created_at: iso(NOW - 9 * HOUR), updated_at: iso(NOW - 8 * HOUR) };
    const handler = async (req) => (req.method === "GET" && req.path === "/api/v1/tasks/t9" && !b.fail["GET /api/v1/tasks/t9"].length ? (b.requests.push(req), later) : b.handler(req));
    const p = await open({ backend: handler });
    await goTo(p, "tasks", { id: "t9" });
    await p.page.getByText("The task didn’t load").waitFor();
    await p.page.getByText("The tasks service is busy.").waitFor();
    await p.page.getByRole("button", { name: "Retry" }).click();
    await p.page.getByRole("textbox", { name: "Edit title (E)" }).waitFor();
    assert.equal(await p.page.getByRole("textbox", { name: "Edit title (E)" }).inputValue(), "File the expenses");

    await goTo(p, "tasks", { id: "t8" });
    await p.page.getByText("This task is no longer available").waitFor();
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});
