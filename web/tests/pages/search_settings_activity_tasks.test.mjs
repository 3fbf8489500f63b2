import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { NOW, launch, openPage, snapshotRecord, waitFor } from "./harness.mjs";
import { haveVory, startRelay } from "./relay.mjs";
import { startServer } from "./server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, "..", "..", "dist");
const shots = process.env.VORY_SHOTS_DIR ?? join(here, "..", "..", "test-results");
mkdirSync(shots, { recursive: true });

let server;
let origin;
let browser;

before(async () => {
  ({ server, origin } = await startServer(dist));
  browser = await launch();
});
after(async () => {
  await browser?.close();
  server?.close();
});

const PREFS = { dictation_enabled: true, dictation_key: "left_ctrl", handsfree_shortcut: "", dictation_cleanup: true, dictation_language: "en", dictation_engine: "auto", meeting_languages: ["en"], clipboard_history: true, folders: [], watch_downloads: false, ask_sees_screen: true, ask_shortcut: "Control+Space", capture_shortcut: "Control+Shift+S", meeting_snapshots: true, silence_minutes: 20, screen_activity: true, screen_activity_excluded: [] };
const prefsView = (prefs = PREFS, locks = {}) => ({ prefs, locks, managed: false, screen_context: false, version: "5.3.2", os: "windows" });
// In the program's order: pinned clips first, then newest first.
const CLIPS = [
  { id: 2, text: "Quarterly plan draft", app: "Notes", kind: "text", pinned: true, at_ms: NOW - 86_400_000, title: null, width: null, height: null },
  { id: 1, text: "#1a2b3c", app: "Figma", kind: "text", pinned: false, at_ms: NOW - 60_000, title: null, width: null, height: null },
];

const common = {
  log: null,
  snapshot: snapshotRecord(),
  panel_pending: null,
  panel_size: "compact",
  panel_set_size: "expanded",
  panel_geometry: { gutter: 24, side: "above" },
  favicon: null,
  prefs_get: prefsView(),
  clips: CLIPS,
  dictations: [{ id: 7, raw: "send the deck", cleaned: "Send the deck.", app: "Mail", lang: "en", route: "local", outcome: "ok", at_ms: NOW - 120_000 }],
  clip_ocr_all: {},
  search_activity_status: { available: false, days: 0 },
  search: [],
  search_files: [],
  search_activity: [],
  meetings_list: [],
  calc: null,
  copy_text: null,
  calc_paste: null,
  clip_delete: null,
  update_status: { state: "up_to_date", version: "", deferred: false },
  autostart_status: true,
  dictionary_get: [{ from: "forey", to: "Vory" }],
  activity_feed: [],
  daylog_stretches: [],
  daylog_saved: [],
  task_evidence: [],
};
const open = (view, opts = {}) => openPage(browser.context, `${origin}/panel.html`, { kv: { "ui.onboarded": "true" }, viewport: { width: 480, height: 640 }, ...opts, answers: { ...common, ...(opts.answers ?? {}) } });
const goTo = (p, view, params = {}) => p.emit("panel:view", { view, ...params });

// A small task backend: records every request and answers from its task list.
function taskBackend({ tasks = [] } = {}) {
  const requests = [];
  const list = tasks.map((t) => ({ status: "open", priority: "medium", role: "owner", created_at: new Date(NOW - 86_400_000).toISOString(), updated_at: new Date(NOW - 3_600_000).toISOString(), ...t }));
  const handler = async ({ method, path, body }) => {
    requests.push({ method, path, body });
    const [bare] = path.split("?");
    if (method === "GET" && bare === "/api/v1/tasks/") return { tasks: list, has_more: false };
    if (method === "GET" && bare === "/api/v1/tasks/counts") return { open: list.length };
    if (method === "PATCH" && bare.startsWith("/api/v1/tasks/")) {
      const t = list.find((x) => `/api/v1/tasks/${x.id}` === bare);
      Object.assign(t, body);
      return t;
    }
    if (method === "POST" && bare === "/api/v1/pulse/generate") return { ok: true };
    if (bare === "/api/v1/notifications") return [];
    if (method === "GET") return bare.includes("calendar") ? { events: [] } : [];
    return {};
  };
  return { requests, handler };
}

describe("search", () => {
  test("2+2 shows 4 with Copy and Paste", async () => {
    const p = await open("search", { answers: { calc: { kind: "calc", input: "2+2", result: "4", value: 4 } } });
    await goTo(p, "search");
    await p.page.getByRole("searchbox", { name: "Search" }).fill("2+2");
    await p.page.getByRole("option").filter({ hasText: "4" }).getByRole("button", { name: "Copy" }).waitFor();
    await p.page.getByRole("button", { name: "Paste" }).click();
    await waitFor(async () => (await p.calls("calc_paste")).length === 1);
    assert.deepEqual((await p.calls("calc_paste"))[0].args, { text: "4" });
    await p.page.getByRole("button", { name: "Copy" }).click();
    await p.page.getByRole("button", { name: "Copied" }).waitFor();
    await p.page.screenshot({ path: join(shots, "search-compact.png") });
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });
});

describe("search: text read from images", () => {
  test("clips:ocr reloads the recognised texts", async () => {
    const p = await open("search");
    await goTo(p, "search");
    await waitFor(async () => (await p.calls("clip_ocr_all")).length >= 1);
    const before = (await p.calls("clip_ocr_all")).length;
    await p.emit("clips:ocr", null);
    await waitFor(async () => (await p.calls("clip_ocr_all")).length === before + 1);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});

describe("search: the result pane", () => {
  const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  const files = ["C:\\clips\\talk.mov", ...Array.from({ length: 7 }, (_, i) => `C:\\clips\\photo${i}.png`)];
  const clips = [
    { id: 11, text: "", app: "Figma", kind: "image", pinned: false, at_ms: NOW - 10_000, title: null, width: 1, height: 1 },
    { id: 12, text: "https://github.com/acme/app/pull/42", app: "Chrome", kind: "text", pinned: false, at_ms: NOW - 20_000, title: null, width: null, height: null },
    { id: 13, text: files.join("\n"), app: "Explorer", kind: "files", pinned: false, at_ms: NOW - 30_000, title: null, width: null, height: null },
  ];
  test("an image opens full size and Escape closes it; a link shows its preview; files show six with thumbnails and a video that cannot be read opens", async () => {
    const p = await open("search", { viewport: { width: 900, height: 700 }, answers: { clips, clip_image: PNG, clip_file_thumb: PNG, clip_file_open: null, open_link: null, clip_origins: { 12: { site: "github.com", title: "Pull request #42", titles: ["Pull request #42"] } } }, failures: { clip_file_bytes: "That file has moved or been deleted." } });
    await goTo(p, "search");
    const pane = p.page.getByRole("complementary", { name: "Selected result" });
    await p.page.getByRole("option").filter({ hasText: "Image (1×1)" }).click();
    await pane.getByRole("button", { name: "Show full size" }).click();
    const dialog = p.page.getByRole("dialog", { name: "Image" });
    await dialog.waitFor();
    assert.equal((await p.calls("clip_image")).filter((c) => c.args.thumb === false).length, 1);
    await p.page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await pane.getByRole("button", { name: "Show full size" }).click();
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });

    await p.page.getByRole("option").filter({ hasText: "github" }).first().click();
    await pane.locator("[data-link-preview]").getByText("github.com/acme/app/pull/42").waitFor();
    // only the browser clip is asked about, and its origin is shown
    assert.deepEqual((await p.calls("clip_origins")).map((c) => c.args), [{ ids: [12] }]);
    assert.equal(await pane.getByLabel("Origin").textContent(), "github.com · Pull request #42");
    await pane.locator("[data-link-preview]").click();
    await waitFor(async () => (await p.calls("open_link")).length === 1);

    await p.page.getByRole("option").filter({ hasText: "8 files" }).click();
    await pane.getByText("2 more").waitFor();
    assert.equal(await pane.getByRole("button", { name: "Open", exact: true }).count(), 6);
    await waitFor(async () => (await pane.locator("img").count()) === 5);
    assert.ok((await p.calls("clip_file_thumb")).every((c) => c.args.size === 640 && c.args.id === 13));
    await pane.getByRole("button", { name: "Play" }).click();
    await waitFor(async () => (await p.calls("clip_file_open")).length === 1);
    assert.deepEqual((await p.calls("clip_file_open"))[0].args, { id: 13, path: files[0], reveal: false });
    await p.page.screenshot({ path: join(shots, "search-pane-expanded.png") });
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });
});

describe("search: a file result", () => {
  test("Ctrl+Enter opens the file where the query was found, as the pane's button does", async () => {
    const hit = { source: "file", reference: "/docs/plan.txt", title: "plan.txt", snippet: "the budget plan", at_ms: NOW - 60_000, exact: true };
    const p = await open("search", { viewport: { width: 900, height: 700 }, answers: { search: [hit], search_files: [], file_locate: { line: 12, page: null }, file_open_at: null } });
    await goTo(p, "search");
    const field = p.page.getByRole("searchbox", { name: "Search" });
    await field.fill("budget");
    await p.page.getByRole("complementary", { name: "Selected result" }).getByRole("button", { name: "Open at line 12" }).waitFor();
    await field.press("Control+Enter");
    await waitFor(async () => (await p.calls("file_open_at")).length === 1);
    assert.deepEqual((await p.calls("file_open_at"))[0].args, { path: "/docs/plan.txt", line: 12, page: null });
    await p.page.close();
  });
});

describe("search: opens that fail", () => {
  test("a link preview or Connect a source that cannot open says why under the field", async () => {
    const clips = [{ id: 12, text: "https://github.com/acme/app/pull/42", app: "Chrome", kind: "text", pinned: false, at_ms: NOW - 20_000, title: null, width: null, height: null }];
    const p = await open("search", { viewport: { width: 900, height: 700 }, answers: { clips, clip_origins: {} }, failures: { open_link: "No browser to open it in.", open_web: "No browser to open it in." } });
    await goTo(p, "search");
    const pane = p.page.getByRole("complementary", { name: "Selected result" });
    await p.page.getByRole("option").filter({ hasText: "github" }).first().click();
    await pane.locator("[data-link-preview]").click();
    await p.page.getByText("No browser to open it in.", { exact: true }).waitFor();

    await p.page.getByRole("searchbox", { name: "Search" }).fill("zzqx");
    await p.page.getByRole("button", { name: "Connect a source" }).click();
    await p.page.getByText("Couldn’t open the web app. No browser to open it in.", { exact: true }).waitFor();
    assert.deepEqual((await p.calls("open_web")).map((c) => c.args), [{ path: "/integrations" }]);
    await p.page.close();
  });
});

describe("settings", () => {
  test("a shortcut without a modifier is not taken; with one it is saved", async () => {
    const p = await open("settings", { viewport: { width: 720, height: 640 }, answers: { prefs_set: prefsView() } });
    await goTo(p, "settings", { section: "shortcuts" });
    const field = p.page.getByRole("button", { name: "Capture" });
    await field.click();
    await p.page.getByRole("button", { name: "Capture" }).filter({ hasText: "Press keys" }).waitFor();
    await p.page.keyboard.press("k");
    assert.equal((await p.calls("prefs_set")).length, 0);
    await p.page.keyboard.press("Control+Alt+k");
    await waitFor(async () => (await p.calls("prefs_set")).length === 1);
    assert.equal((await p.calls("prefs_set"))[0].args.prefs.capture_shortcut, "CommandOrControl+Alt+K");
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("undoing a deleted correction puts it back at its place and keeps what was added since", async () => {
    const entries = [
      { from: "vory", to: "Vory" },
      { from: "kubernetes", to: "Kubernetes" },
      { from: "postgres", to: "PostgreSQL" },
    ];
    const p = await open("settings", { viewport: { width: 720, height: 640 }, answers: { dictionary_get: entries, dictionary_set: null } });
    await goTo(p, "settings", { section: "dictionary" });
    await p.page.getByRole("button", { name: "Delete correction for kubernetes" }).click();
    await p.page.getByText("Removed “kubernetes”").waitFor();
    await p.page.getByLabel("Heard as").fill("grafana");
    await p.page.getByLabel("Write as").fill("Grafana");
    await p.page.getByRole("button", { name: "Add", exact: true }).click();
    await p.page.getByRole("button", { name: "Undo" }).click();
    await waitFor(async () => (await p.calls("dictionary_set")).length === 3);
    assert.deepEqual((await p.calls("dictionary_set")).at(-1).args.entries.map((e) => e.from), ["grafana", "vory", "kubernetes", "postgres"]);
    await p.page.close();
  });
});

describe("settings: application icons", () => {
  const ICON = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const installed = [
    { name: "Firefox", path: "/usr/share/applications/firefox.desktop" },
    { name: "Calculator", path: "/usr/share/applications/calc.desktop" },
  ];
  test("On this computer and Never log show the icons local_app_icon gives, asked once per path", async () => {
    const p = await open("settings", {
      viewport: { width: 720, height: 640 },
      answers: { prefs_get: prefsView({ ...PREFS, screen_activity_excluded: ["firefox", "Terminal"] }), local_apps: installed, local_app_icon: ICON, daylog_recent_apps: [], daylog_dir: null, screenlog_status: null },
    });
    await goTo(p, "settings", { section: "connections" });
    await p.page.getByRole("button", { name: "On this computer" }).click();
    const row = p.page.getByRole("listitem").filter({ hasText: "Calculator" });
    await row.locator(`img[src="${ICON}"]`).waitFor();
    await p.page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "History" }).click();
    await p.page.getByRole("tab", { name: "Screen" }).click();
    await p.page.getByText("Never log").waitFor();
    // Matched by name without case; an application that is not installed keeps its letter.
    await p.page.locator("[data-row]").filter({ hasText: "firefox" }).locator(`img[src="${ICON}"]`).waitFor();
    assert.equal(await p.page.locator("[data-row]").filter({ hasText: "Terminal" }).locator("img").count(), 0);
    const asked = (await p.calls("local_app_icon")).map((c) => c.args.path);
    assert.deepEqual([...new Set(asked)].sort(), installed.map((a) => a.path).sort());
    assert.equal(asked.length, 2);
    await p.page.close();
  });
});

describe("activity", () => {
  const at = (h, m = 0) => {
    const d = new Date(NOW);
    d.setHours(h, m, 0, 0);
    return d.getTime();
  };
  test("the Day view tells the story of the day-log stretches when there is no screen data", async () => {
    const today = new Date(at(9)).toLocaleDateString("sv-SE");
    const stretches = [
      { date: today, start_ms: at(9), end_ms: at(9, 40), kind: "app", label: "Figma", title: "Landing page", titles: ["Landing page"], detail: null },
      { date: today, start_ms: at(10, 30), end_ms: at(10, 55), kind: "app", label: "Figma", title: "Landing page", titles: [], detail: null },
    ];
    const p = await open("activity", { answers: { daylog_stretches: stretches }, backend: taskBackend().handler });
    await goTo(p, "activity", { tab: "day" });
    await p.page.getByText("Started on Figma (~40 min), then away for ~50 min, then back on Figma (~25 min).").waitFor();
    assert.ok((await p.calls("screenlog_day")).length >= 1);
    assert.equal(await p.page.getByRole("button", { name: "Next day" }).isDisabled(), true);
    await p.page.screenshot({ path: join(shots, "activity-day.png") });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("a day the screen log has is told from it alone, and its week splits by category", async () => {
    const today = new Date(at(9)).toLocaleDateString("sv-SE");
    const screenDay = {
      focus: [
        { from_ms: at(9), to_ms: at(10), category: "coding", title: "vory repo", app: "Code", dwell_ms: 3_600_000 },
        { from_ms: at(10), to_ms: at(10, 30), category: "meeting", title: "Standup", app: "Zoom", dwell_ms: 1_800_000 },
      ],
      apps: [{ app: "Code", bundle: null, total_ms: 3_600_000 }, { app: "Zoom", bundle: null, total_ms: 1_800_000 }],
      cards: [{ from_ms: at(9), to_ms: at(10), category: "coding", title: "vory repo", who: null, summary: null, app: "Code", blocks: [[at(9), at(10)]] }],
      summary: ["Mostly coding, with one meeting."],
      people: ["Priya Shah"],
      orgs: [],
    };
    const month = [{ date: today, total_ms: 5_400_000, top_apps: [{ app: "Code", bundle: null, ms: 3_600_000 }], first_ms: at(9), last_ms: at(10, 30), focus_blocks: 2 }];
    const p = await open("activity", { answers: { screenlog_day: screenDay, screenlog_month: month }, backend: taskBackend().handler });
    await goTo(p, "activity", { tab: "day" });
    await p.page.getByText("Mostly coding, with one meeting.").waitFor();
    await p.page.getByRole("region", { name: "The day in figures" }).getByText("vory repo · Code").waitFor();
    await p.page.getByText("With Priya Shah").waitFor();
    // Pulse reads the last three days of stretches; the day itself is not asked of the day log.
    assert.deepEqual((await p.calls("daylog_stretches")).filter((c) => c.args.from === c.args.to), []);
    await p.page.getByRole("tab", { name: "Week" }).click();
    const bar = p.page.getByRole("list", { name: "Week" });
    await bar.locator('[data-category="coding"]').waitFor();
    assert.equal(await bar.locator('[data-category="meeting"]').count(), 1);
    await p.page.getByRole("list", { name: "Categories" }).getByText("Meetings").waitFor();
    await bar.getByText("1 h 30 m").waitFor();
    await p.page.screenshot({ path: join(shots, "activity-week.png") });
    // The month: the screen log's day at its level, Monday's row named, the busiest day told.
    await p.page.getByRole("button", { name: "This week" }).click();
    const picker = p.page.getByRole("region", { name: "Pick a day" });
    await picker.getByText("1 h 30 min on screen over 1 days").waitFor();
    await picker.getByText("Mostly Code").waitFor();
    assert.equal(await picker.locator(`button[data-level="4"]`).count(), 1);
    await picker.getByText("Mon", { exact: true }).waitFor();
    await p.page.screenshot({ path: join(shots, "activity-month.png") });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("a long day's timeline is drawn in steps as it scrolls, and a filter keeps only its kind in order", async () => {
    const kinds = ["coding", "meeting", "mail"];
    const focus = Array.from({ length: 450 }, (_, i) => ({ from_ms: at(7) + i * 60_000, to_ms: at(7) + i * 60_000 + 50_000, category: kinds[i % 3], title: i % 5 ? `Block ${i}` : "", app: "Code", dwell_ms: 50_000 }));
    const p = await open("activity", { answers: { screenlog_day: { focus, apps: [{ app: "Code", bundle: null, total_ms: 22_500_000 }], cards: [], summary: [], people: [], orgs: [] } }, backend: taskBackend().handler });
    await goTo(p, "activity", { tab: "day" });
    const timeline = p.page.getByRole("list", { name: "Timeline" });
    await timeline.getByText("Block 1", { exact: true }).waitFor();
    const rows = () => timeline.locator("li:not([aria-hidden])");
    assert.equal(await rows().count(), 200);
    // A block without a title is named by its app; each row keeps its kind's marker.
    assert.deepEqual(await rows().nth(0).locator("span").allTextContents(), [new Date(at(7)).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" }), "Code"]);
    assert.match(await rows().nth(1).getAttribute("class"), /before:bg-ok/);
    // Scrolling the end into view draws the next step, and the last one draws the rest without an end marker.
    for (const want of [400, 450]) {
      await timeline.locator("li[aria-hidden]").scrollIntoViewIfNeeded();
      await waitFor(async () => (await rows().count()) === want);
    }
    assert.equal(await timeline.locator("li[aria-hidden]").count(), 0);
    await p.page.getByRole("group", { name: "Filter by kind" }).getByRole("button", { name: "Meetings" }).click();
    await waitFor(async () => (await rows().nth(0).locator("span").nth(1).textContent()) === "Block 1");
    assert.equal(await rows().count(), 150);
    assert.deepEqual(await rows().nth(1).locator("span").nth(1).textContent(), "Block 4");
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});

describe("tasks: subtasks and the archive", () => {
  test("a subtask is added and ticked through PATCH steps; an archived task reopens, and opens on its own", async () => {
    const requests = [];
    const open1 = { id: "t1", title: "Plan the offsite", status: "open", priority: "medium", role: "owner", steps: [{ title: "Pick a date", done: false }], created_at: new Date(NOW - 86_400_000).toISOString(), updated_at: new Date(NOW).toISOString() };
    const closed = { id: "t9", title: "File the expenses", status: "done", priority: "medium", role: "owner", steps: [], created_at: new Date(NOW - 5 * 86_400_000).toISOString(), updated_at: new Date(NOW - 2 * 3_600_000).toISOString() };
    const handler = async ({ method, path, body }) => {
      requests.push({ method, path, body });
      const [bare, query = ""] = path.split("?");
      if (method === "GET" && bare === "/api/v1/tasks/") return { tasks: query.includes("status=done") ? [closed] : [open1], has_more: false };
      if (method === "GET" && bare === "/api/v1/tasks/t9") return closed;
      if (method === "PATCH" && bare === "/api/v1/tasks/t1") return Object.assign(open1, body);
      if (method === "PATCH" && bare === "/api/v1/tasks/t9") return Object.assign(closed, body);
      return bare.startsWith("/api/v1/chat/task-agent") ? { events: [] } : method === "GET" ? [] : {};
    };
    const p = await open("tasks", { backend: handler });
    await goTo(p, "tasks", { id: "t1" });
    const sub = p.page.getByRole("region", { name: "Subtasks" });
    await sub.getByRole("checkbox", { name: "Pick a date" }).click();
    await waitFor(() => requests.some((r) => r.method === "PATCH"));
    assert.deepEqual(requests.filter((r) => r.method === "PATCH").pop().body, { steps: [{ title: "Pick a date", done: true }] });
    await sub.getByRole("textbox", { name: "Add a subtask" }).fill("Book the venue");
    await sub.getByRole("textbox", { name: "Add a subtask" }).press("Enter");
    await sub.getByText("Book the venue").waitFor();
    await waitFor(() => requests.filter((r) => r.method === "PATCH").length === 2);
    assert.deepEqual(requests.filter((r) => r.method === "PATCH").pop().body, { steps: [{ title: "Pick a date", done: true }, { title: "Book the venue", done: false }] });

    await p.page.getByRole("button", { name: "Back to tasks" }).click();
    await p.page.getByRole("button", { name: "Archive" }).click();
    const row = p.page.getByRole("region", { name: "Archive" }).locator("[data-row]").filter({ hasText: "File the expenses" });
    await row.getByText(/^Closed /).waitFor();
    await row.getByRole("button", { name: "File the expenses" }).click();
    await p.page.getByRole("textbox", { name: "Edit title (E)" }).waitFor();
    assert.equal(await p.page.getByRole("textbox", { name: "Edit title (E)" }).inputValue(), "File the expenses");
    await p.page.getByRole("button", { name: "Back to tasks" }).click();
    await p.page.getByRole("button", { name: "Reopen" }).click();
    await p.page.getByRole("status").filter({ hasText: "Reopened: File the expenses" }).waitFor();
    assert.deepEqual(requests.filter((r) => r.method === "PATCH" && r.path === "/api/v1/tasks/t9").pop().body, { status: "open" });
    await p.page.getByText("Nothing archived yet.").waitFor();
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});

describe("screenshots", () => {
  for (const [size, viewport] of [
    ["compact", { width: 480, height: 640 }],
    ["expanded", { width: 900, height: 700 }],
  ]) {
    test(`each view, ${size}, loads without a console error or policy violation`, async () => {
      const backend = taskBackend({ tasks: [{ id: "t1", title: "Send the deck", due_date: new Date(NOW).toLocaleDateString("sv-SE") }, { id: "t2", title: "Book the venue" }] });
      const p = await open("search", { viewport, backend: backend.handler, answers: { panel_size: size } });
      for (const [view, ready] of [
        ["search", () => p.page.getByText("#1a2b3c").first().waitFor()],
        ["settings", () => p.page.getByRole("navigation", { name: "Settings sections" }).waitFor()],
        ["activity", () => p.page.getByText("You’re all caught up").waitFor()],
        ["tasks", () => p.page.getByText("Send the deck").waitFor()],
      ]) {
        await goTo(p, view);
        await ready();
        await p.page.waitForTimeout(100);
        await p.page.screenshot({ path: join(shots, `${view}-${size}.png`) });
      }
      assert.deepEqual(p.problems, []);
      assert.deepEqual(await p.violations(), []);
      await p.page.close();
    });
  }
});

describe("through the relay to vory --headless", { skip: !haveVory() && "vory is not built" }, () => {
  let relay;
  before(() => {
    relay = startRelay();
  });
  after(async () => {
    await relay?.close();
  });

  test("2+2 is answered by the native calculator", async () => {
    const p = await open("search", { relay, relayed: ["calc", "clips", "dictations", "clip_ocr_all", "search", "search_files", "search_activity", "search_activity_status", "prefs_get"] });
    await goTo(p, "search");
    await p.page.getByRole("searchbox", { name: "Search" }).fill("2+2");
    await p.page.getByRole("option").filter({ hasText: "4" }).getByRole("button", { name: "Paste" }).waitFor();
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

});
