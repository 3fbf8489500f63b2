// Main-thread costs of the panel's views in Chromium, on the built pages (npm run build in web/ first):
//   node bench/web/panel_bench.mjs          (BENCH_ONLY=mail,typing runs only those cases)
// 1. a 2,000-event answer stream growing to 40 KiB of markdown: work per event (the event handler plus every
//    animation-frame callback it leads to), p50/p95/max;
// 2. switching to a view: from the tab's click to the end of the frame that shows it, and the switch's own
//    main-thread work: the click's rendering, commit and effects plus the frame's rAF-to-paint part, without
//    the idle wait for the next frame to begin (a click lands anywhere in a 16.7 ms frame, so the first
//    figure's p95 is about 16 ms plus the work however small the work is);
// 3. typing into a 50 KB note: the main-thread handling of each key (Event Timing's processing time of its
//    keydown, keypress, beforeinput and input; its input-to-paint duration is frame-aligned in headless
//    Chromium, so a plain contenteditable already reads over 16 ms there);
// 4. a 500-thread mail list: from navigation to its first rows in the document (the list draws 60 rows
//    and more as it scrolls), and the time to draw the next 60 when the end comes into view.
import { launch, openPage, panelAnswers } from "../../web/tests/pages/harness.mjs";
import { startServer } from "../../web/tests/pages/server.mjs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const { server, origin } = await startServer(join(here, "..", "..", "web", "dist"));
const browser = await launch();
const common = panelAnswers({ capture_capabilities: { screenshot: false, video: false }, ask_top_apps: [], ask_context: null, prefs_get: { prefs: {}, locks: {} }, ask_send: null });
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (x) => x.toFixed(2);
// BENCH_ONLY=stream,switch,typing,mail runs only the named cases.
const only = (name) => !process.env.BENCH_ONLY || process.env.BENCH_ONLY.split(",").includes(name);
// The panel page is loaded long before the user first opens a view; its start-up work (locale formatters
// built while idle) is let finish before a measure.
export const settle = (p) => p.page.evaluate(() => new Promise((r) => setTimeout(() => requestIdleCallback(() => r(), { timeout: 3000 }), 2500)));

async function open(over = {}, viewport = { width: 480, height: 720 }) {
  return openPage(browser.context, `${origin}/panel.html`, { answers: { ...common, ...over }, kv: { "ui.onboarded": "1" }, viewport });
}

// 1. the stream
if (only("stream")) {
  const p = await open();
  await p.page.getByRole("textbox", { name: "Question" }).fill("Write me a long report");
  await p.page.getByRole("textbox", { name: "Question" }).press("Enter");
  const costs = await p.page.evaluate(async () => {
    const s = window.__VORY_STANDIN__;
    const id = s.calls.find((c) => c.command === "ask_send").args.id;
    let frameWork = 0;
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) =>
      raf((t) => {
        const t0 = performance.now();
        cb(t);
        frameWork += performance.now() - t0;
      });
    const para = "Revenue grew in **every region**, with `EMEA` leading. ";
    let text = "";
    const out = [];
    for (let i = 0; i < 2000; i++) {
      text += i % 40 === 39 ? "\n\n- a point about the numbers\n\n" : para.slice(0, 20);
      if (text.length > 40 * 1024) text = text.slice(0, 40 * 1024);
      frameWork = 0;
      const t0 = performance.now();
      s.emit("ask:event", { id, kind: i % 100 === 0 ? "progress" : "text", text: i % 100 === 0 ? `Step ${i}` : text, card: null, data: null, thread_id: null, reason: null, message: null, artifact: false });
      const handler = performance.now() - t0;
      await new Promise((r) => raf(() => raf(r)));
      out.push(handler + frameWork);
    }
    return { costs: out, final: text.length };
  });
  console.log(`stream: 2000 events to ${(costs.final / 1024).toFixed(1)} KiB; per event p50 ${fmt(pct(costs.costs, 50))} ms, p95 ${fmt(pct(costs.costs, 95))} ms, max ${fmt(Math.max(...costs.costs))} ms (target p95 <= 4 ms)`);
  await p.page.close();
}

// 2. switching to a view
if (only("switch")) {
  const p = await open({ meetings_list: [] });
  await p.page.getByRole("textbox", { name: "Question" }).waitFor();
  const times = [];
  for (let i = 0; i < 20; i++) {
    for (const name of ["Notes", "Ask"]) {
      const ms = await p.page.evaluate(
        (name) =>
          new Promise((resolve) => {
            const tab = document.querySelector(`[role="tab"][aria-label="${name}"]`);
            const t0 = performance.now();
            tab.click();
            const commit = performance.now() - t0;
            // React renders a click's update in a microtask; its effects, and the focus they give, follow.
            let work = 0;
            queueMicrotask(() => queueMicrotask(() => (work = performance.now() - t0)));
            requestAnimationFrame(() => {
              const frame = performance.now();
              setTimeout(() => resolve([commit, performance.now() - t0, work + performance.now() - frame]), 0);
            });
          }),
        name,
      );
      times.push(ms);
    }
  }
  const commits = times.map((t) => t[0]);
  const frames = times.map((t) => t[1]);
  const work = times.map((t) => t[2]);
  // The panel's own figure, as it reports it to the program's log.
  const logged = (await p.calls("log")).map((c) => c.args.msg.match(/^view switch to \w+: ([\d.]+) ms/)?.[1]).filter(Boolean).map(Number);
  console.log(`view switch: render and commit p50 ${fmt(pct(commits, 50))} ms, p95 ${fmt(pct(commits, 95))} ms; click to the end of the next frame p50 ${fmt(pct(frames, 50))} ms, p95 ${fmt(pct(frames, 95))} ms; the switch's work without the wait for the frame p50 ${fmt(pct(work, 50))} ms, p95 ${fmt(pct(work, 95))} ms; as logged by the panel (${logged.length}) p50 ${fmt(pct(logged, 50))} ms, p95 ${fmt(pct(logged, 95))} ms (target one frame, 16.7 ms)`);
  await p.page.close();
}

// 3. typing in a 50 KB note
if (only("typing")) {
  const para = "<p>" + "Budget review notes with owners and dates. ".repeat(10) + "</p>";
  const html = para.repeat(Math.ceil(50_000 / para.length));
  const meeting = { id: "m1", title: "Big note", status: "done", summary: "", notes_html: html, started_at: new Date().toISOString() };
  const p = await open({ meetings_list: [meeting], meeting_get: meeting, meeting_save_notes: null });
  await p.emit("panel:view", { view: "notes", id: "m1" });
  await p.page.getByRole("tab", { name: "My notes" }).click();
  const editor = p.page.getByRole("textbox", { name: "My notes" });
  await editor.waitFor();
  await p.page.waitForTimeout(500);
  await editor.click();
  await p.page.keyboard.press("End");
  await p.page.evaluate(() => {
    window.__keys = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) {
        if (e.name === "keydown") window.__keys.push(0);
        if (window.__keys.length && ["keydown", "keypress", "beforeinput", "input"].includes(e.name)) window.__keys[window.__keys.length - 1] += e.processingEnd - e.processingStart;
      }
    }).observe({ type: "event", durationThreshold: 16, buffered: false });
  });
  const keys = 200;
  for (let i = 0; i < keys; i++) await p.page.keyboard.type(i % 10 === 9 ? " " : "a");
  await p.page.waitForTimeout(300);
  const slow = await p.page.evaluate(() => window.__keys);
  const size = await p.page.evaluate(() => document.querySelector(".ProseMirror").innerHTML.length);
  console.log(`typing: ${keys} keys into a ${(size / 1000).toFixed(1)} KB note (${slow.length} keys reported); handling per key p50 ${fmt(pct(slow, 50))} ms, p95 ${fmt(pct(slow, 95))} ms, max ${fmt(Math.max(...slow))} ms (target 16 ms)`);
  await p.page.close();
}

// 4. a 500-thread mail list
if (only("mail")) {
  const threads = Array.from({ length: 500 }, (_, i) => ({ thread_id: `t${i}`, subject: `Re: Subject ${i}`, sender_name: `Sender ${i}`, latest_message_date: new Date(Date.now() - i * 600_000).toISOString() }));
  const times = [];
  const nexts = [];
  for (let round = 0; round < 5; round++) {
    const p = await open();
    await settle(p);
    await p.page.evaluate((threads) => window.__VORY_STANDIN__.handle("api_request", () => ({ threads })), threads);
    const ms = await p.page.evaluate(
      () =>
        new Promise((resolve) => {
          const t0 = performance.now();
          const done = () => document.querySelectorAll("[data-thread]").length >= 60;
          const mo = new MutationObserver(() => {
            if (done()) {
              mo.disconnect();
              resolve(performance.now() - t0);
            }
          });
          mo.observe(document.body, { childList: true, subtree: true });
          document.querySelector('[role="tab"][aria-label="Mail"]').click();
        }),
    );
    const more = await p.page.evaluate(
      () =>
        new Promise((resolve) => {
          const t0 = performance.now();
          const mo = new MutationObserver(() => {
            if (document.querySelectorAll("[data-thread]").length >= 120) {
              mo.disconnect();
              resolve(performance.now() - t0);
            }
          });
          mo.observe(document.body, { childList: true, subtree: true });
          const rows = document.querySelectorAll("[data-thread]");
          rows[rows.length - 1].scrollIntoView();
        }),
    );
    times.push(ms);
    nexts.push(more);
    await p.page.close();
  }
  console.log(`mail list: 500 threads, navigation to the first rows: ${times.map(fmt).join(", ")} ms, median ${fmt(pct(times, 50))} ms; the next 60 on scrolling: median ${fmt(pct(nexts, 50))} ms (target 50 ms)`);
}

await browser.close();
server.close();
