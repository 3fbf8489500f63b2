// Page benchmarks of the panel views in Debian's Chromium, on the built pages and the stand-in bridge:
//   node bench/web/views.mjs      (after `npm run build` in web/)
// Each case runs five rounds and prints its median and worst figure.
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, openPage, snapshotRecord } from "../../web/tests/pages/harness.mjs";
import { startServer } from "../../web/tests/pages/server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { server, origin } = await startServer(join(here, "..", "..", "web", "dist"));
const browser = await launch();
const NOW = Date.now();
const ROUNDS = 5;

const base = {
  log: null,
  snapshot: snapshotRecord(),
  panel_pending: null,
  panel_size: "compact",
  panel_geometry: { gutter: 24, side: "above" },
  favicon: null,
  prefs_get: { prefs: { clipboard_history: true, folders: [] }, locks: {}, screen_context: false, version: "5.3.2" },
  clip_ocr_all: {},
  search_activity_status: { available: false, days: 0 },
  search_files: [],
  search_activity: [],
  meetings_list: [],
  calc: null,
  update_status: { state: "up_to_date" },
  activity_feed: [],
  daylog_stretches: [],
  daylog_saved: [],
};

const summary = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, worst ${s[s.length - 1].toFixed(1)} ms`;
};

async function page(answers, backend) {
  return openPage(browser.context, `${origin}/panel.html`, { answers: { ...base, ...answers }, kv: { "ui.onboarded": "true" }, viewport: { width: 900, height: 700 }, backend });
}

// A keystroke to the rendered local results, with 5,000 clips and 1,000 dictations loaded.
{
  const clips = Array.from({ length: 5000 }, (_, i) => ({ id: i + 1, text: `clip number ${i} about ${i % 7 ? "lunch" : "budget"} plans`, app: "Notes", kind: "text", pinned: i < 5, at_ms: NOW - i * 60_000, title: null, width: null, height: null }));
  const dictations = Array.from({ length: 1000 }, (_, i) => ({ id: i + 1, raw: `dictated ${i}`, cleaned: `Dictated ${i}.`, app: "Mail", at_ms: NOW - i * 90_000 }));
  const hits = Array.from({ length: 40 }, (_, i) => ({ source: i % 2 ? "clip" : "dictation", reference: String(i * 7 + 1), title: "", snippet: `budget hit ${i}`, at_ms: NOW - i * 1000, exact: true }));
  const p = await page({ clips, dictations, search: hits });
  await p.emit("panel:view", { view: "search" });
  await p.page.locator('[role="option"]').first().waitFor({ timeout: 15_000 });
  const times = [];
  for (let r = 0; r < ROUNDS; r++) {
    await p.page.locator('input[type="search"]').fill("");
    await p.page.waitForTimeout(300);
    const word = r % 2 ? "budget" : "budgets";
    times.push(
      await p.page.evaluate(
        (w) =>
          new Promise((resolve) => {
            const box = document.querySelector('input[type="search"]');
            const t0 = performance.now();
            const obs = new MutationObserver(() => {
              // The history's headings carry a date; the results' do not.
              if ([...document.querySelectorAll("h3")].some((h) => h.textContent === "Dictations")) {
                obs.disconnect();
                requestAnimationFrame(() => resolve(performance.now() - t0));
              }
            });
            obs.observe(document.body, { subtree: true, childList: true, characterData: true });
            const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
            set.call(box, w);
            box.dispatchEvent(new Event("input", { bubbles: true }));
          }),
        word,
      ),
    );
  }
  console.log(`search: keystroke to rendered results (80 ms pause included), 5,000 clips + 1,000 dictations: ${summary(times)}`);
  await p.page.close();
}

// A Day view of 2,000 focus blocks, from the view request to the drawn timeline.
{
  const t0 = new Date();
  t0.setHours(7, 0, 0, 0);
  const CATS = ["coding", "meeting", "mail", "chat", "reading", "watching", "design", "other"];
  const APPS = ["Code", "Zoom", "Mail", "Slack", "Chrome", "Figma", "Terminal", "Notes"];
  const focus = Array.from({ length: 2000 }, (_, i) => ({ from_ms: t0.getTime() + i * 20_000, to_ms: t0.getTime() + i * 20_000 + 18_000, category: CATS[i % 8], title: `Block ${i}`, app: APPS[(i * 7) % 8], dwell_ms: 18_000 }));
  const day = { focus, apps: APPS.map((app, i) => ({ app, bundle: null, total_ms: 1_000_000 * (i + 1) })), cards: [], summary: ["A long day."], people: [], orgs: [] };
  const times = [];
  for (let r = 0; r < ROUNDS; r++) {
    const p = await page({ screenlog_day: day }, async () => []);
    await p.page.getByRole("tablist", { name: "Views" }).waitFor();
    times.push(
      await p.page.evaluate(
        () =>
          new Promise((resolve) => {
            const t = performance.now();
            const obs = new MutationObserver(() => {
              const list = document.querySelector('[aria-label="Timeline"]');
              // The first screenful of the timeline; the rest is drawn as it scrolls into view.
              if (list && list.children.length >= 200) {
                obs.disconnect();
                requestAnimationFrame(() => resolve(performance.now() - t));
              }
            });
            obs.observe(document.body, { subtree: true, childList: true });
            window.__VORY_STANDIN__.emit("panel:view", { view: "activity", tab: "day" });
          }),
      ),
    );
    await p.page.close();
  }
  console.log(`activity: Day view of 2,000 focus blocks, view request to drawn timeline: ${summary(times)}`);
}

// Scrolling a Tasks list of 1,000 tasks: frames drawn over a second of wheel scrolling.
{
  const tasks = Array.from({ length: 1000 }, (_, i) => ({ id: `t${i}`, title: `Task number ${i} for the launch`, status: "open", priority: "medium", role: "owner", due_date: null, created_at: new Date(NOW - i * 60_000).toISOString(), updated_at: new Date(NOW).toISOString() }));
  const backend = async ({ path }) => (path.startsWith("/api/v1/tasks/?") || path === "/api/v1/tasks/" ? { tasks, has_more: false } : path.startsWith("/api/v1/tasks/counts") ? { open: 1000 } : []);
  const p = await page({}, backend);
  await p.emit("panel:view", { view: "tasks" });
  await p.page.locator('[data-view="tasks"] li').nth(999).waitFor({ state: "attached", timeout: 15_000 });
  const fps = [];
  const worst = [];
  for (let r = 0; r < ROUNDS; r++) {
    const box = await p.page.locator('[data-view="tasks"] .overflow-y-auto').first().boundingBox();
    await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const frames = p.page.evaluate(
      () =>
        new Promise((resolve) => {
          const stamps = [];
          const t0 = performance.now();
          const tick = (t) => {
            stamps.push(t);
            if (t - t0 < 1000) requestAnimationFrame(tick);
            else resolve(stamps);
          };
          requestAnimationFrame(tick);
        }),
    );
    for (let i = 0; i < 20; i++) {
      await p.page.mouse.wheel(0, r % 2 ? -600 : 600);
      await p.page.waitForTimeout(40);
    }
    const stamps = await frames;
    const gaps = stamps.slice(1).map((t, i) => t - stamps[i]);
    fps.push((stamps.length - 1) / ((stamps[stamps.length - 1] - stamps[0]) / 1000));
    worst.push(Math.max(...gaps));
  }
  console.log(`tasks: 1,000 tasks scrolled for a second: ${fps.map((f) => f.toFixed(0)).join(", ")} frames a second; longest frame ${summary(worst)}`);
  await p.page.close();
}

await browser.close();
server.close();
