import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { NOW, openPage, pageSuite, panelAnswers, snapshotRecord, waitFor, windowAnswers } from "./harness.mjs";

// A window left alone costs nothing: once its page has settled it asks for no animation frame, runs no
// timer more often than once a second and starts no CSS animation. Counted inside the page, on the real
// clock, over 3 s of rest.
const suite = pageSuite(before, after);

const common = { ...windowAnswers(), ask_ready_clear: null };

// Installed before any page script: counts frame requests, timer callbacks that come less than a second
// apart, and animations that start, from the moment `__idleMark()` is called.
function countWork() {
  const w = window;
  w.__idle = { frames: 0, fastTimers: [], slowTimers: [], animations: [] };
  let counting = false;
  w.__idleMark = () => {
    counting = true;
    w.__idle = { frames: 0, fastTimers: [], slowTimers: [], animations: [] };
  };
  const raf = w.requestAnimationFrame.bind(w);
  w.requestAnimationFrame = (cb) => {
    if (counting) w.__idle.frames++;
    return raf(cb);
  };
  const wrapTimer = (name) => {
    const original = w[name].bind(w);
    w[name] = (fn, delay, ...rest) => {
      const where = new Error().stack?.split("\n").slice(2, 4).join(" | ") ?? "";
      const fast = Number(delay ?? 0) < 1000;
      const run = typeof fn === "function" ? fn : () => (0, eval)(String(fn));
      return original(
        (...a) => {
          if (counting) (fast ? w.__idle.fastTimers : w.__idle.slowTimers).push(`${name}(${delay}) ${where}`);
          return run(...a);
        },
        delay,
        ...rest,
      );
    };
  };
  wrapTimer("setTimeout");
  wrapTimer("setInterval");
  document.addEventListener("animationstart", (e) => {
    if (counting) w.__idle.animations.push(`${e.animationName} on ${e.target?.tagName ?? "?"}.${e.target?.className ?? ""}`);
  });
}

async function idleWork(p) {
  await p.page.waitForLoadState("networkidle");
  await p.page.waitForTimeout(1500);
  await p.page.evaluate(() => window.__idleMark());
  await p.page.waitForTimeout(3000);
  return p.page.evaluate(() => ({
    ...window.__idle,
    running: document
      .getAnimations()
      .filter((a) => a.playState === "running")
      .map((a) => `${a.animationName ?? a.constructor.name} on ${a.effect?.target?.tagName ?? "?"}`),
  }));
}

describe("a page left alone does no work", () => {
  for (const [title, name, over, also] of [
    ["the strip signed in", "index.html", {}],
    ["the strip signed out", "index.html", { snapshot: snapshotRecord({ auth: { status: "signed_out", user: null } }) }],
    ["the panel", "panel.html", panelAnswers()],
    // With no card to show, the cards keep no clock at all.
    ["the cards", "cards.html", {}, { slowTimers: [] }],
    ["the capture bar", "capture.html", {}],
    ["the strip menu", "menu.html", {}],
  ]) {
    test(title, async () => {
      const p = await openPage(suite.browser.context, `${suite.origin}/${name}`, { answers: { ...common, ...over }, kv: { "ui.onboarded": "true" }, clock: "real" });
      await p.page.addInitScript(countWork);
      await p.page.reload();
      const work = await idleWork(p);
      assert.deepEqual({ frames: work.frames, fastTimers: work.fastTimers, animations: work.animations, running: work.running }, { frames: 0, fastTimers: [], animations: [], running: [] });
      if (also) assert.deepEqual({ slowTimers: work.slowTimers }, also);
      assert.deepEqual(p.problems, []);
      await p.page.close();
    });
  }

  // At rest the strip looks at the time only when what it shows changes with it: the calendar button's
  // next meeting, in whole minutes. On the page's manual clock, over ten minutes.
  for (const [title, upcoming, most] of [
    ["the strip at rest keeps no clock with no meeting to name", [], 0],
    ["the strip at rest looks at the time once a minute for a meeting ahead", [{ key: "m", title: "Planning", start_ms: NOW + 30 * 60_000, platform: null }], 11],
  ]) {
    test(title, async () => {
      const p = await openPage(suite.browser.context, `${suite.origin}/index.html`, { answers: { ...common, snapshot: snapshotRecord({ upcoming }) }, kv: { "ui.onboarded": "true" } });
      await p.page.addInitScript(countWork);
      await p.page.reload();
      await p.page.waitForLoadState("networkidle");
      await p.page.clock.runFor(2000);
      await p.page.evaluate(() => window.__idleMark());
      // A minute at a time, so the page renders between its timers as it would on the real clock.
      for (let minute = 0; minute < 10; minute++) {
        await p.page.clock.runFor(60_000);
        await p.page.waitForTimeout(30);
      }
      const work = await p.page.evaluate(() => window.__idle);
      assert.deepEqual(work.fastTimers, []);
      assert.ok(work.slowTimers.length <= most, `${work.slowTimers.length} timers: ${work.slowTimers.join("; ")}`);
      if (most) assert.ok(work.slowTimers.length >= 9, `the title kept up: ${work.slowTimers.length} timers`);
      assert.deepEqual(p.problems, []);
      await p.page.close();
    });
  }

  test("the strip while recording in silence: the bars stand still", async () => {
    const recording = { ...snapshotRecord().recording, state: "recording", session_id: "s1", title: "Design review", started_at_ms: NOW - 5000, elapsed_ms: 5000, running_since_ms: NOW - 5000 };
    const p = await openPage(suite.browser.context, `${suite.origin}/index.html`, { answers: { ...common, snapshot: snapshotRecord({ recording }) }, kv: { "ui.onboarded": "true" } });
    await p.page.addInitScript(countWork);
    await p.page.reload();
    // The fixed clock of the suite, running on: these tests count the page's real timers and frames.
    await p.page.clock.resume();
    await p.page.getByRole("img", { name: "Recording" }).waitFor();
    // A level that ends: the bars fall and then nothing moves.
    await p.emit("level", { v: 0.8 });
    await p.emit("level", { v: 0 });
    const work = await idleWork(p);
    assert.equal(work.frames, 0);
    // The clock of the recording ticks once a second; nothing faster.
    assert.deepEqual(work.fastTimers, []);
    assert.deepEqual(work.running, []);
    await p.page.close();
  });

  test("the strip while recording: its clock moves every second without a render or the strip measuring itself again", async () => {
    const recording = { ...snapshotRecord().recording, state: "recording", session_id: "s1", title: "Design review", started_at_ms: NOW - 5000, elapsed_ms: 5000, running_since_ms: NOW - 5000 };
    const p = await openPage(suite.browser.context, `${suite.origin}/index.html`, { answers: { ...common, snapshot: snapshotRecord({ recording }) }, kv: { "ui.onboarded": "true" } });
    await p.page.addInitScript(() => {
      window.__measured = 0;
      const rect = Element.prototype.getBoundingClientRect;
      Element.prototype.getBoundingClientRect = function (...a) {
        window.__measured++;
        return rect.apply(this, a);
      };
      // Every render that React commits, seen as its developer tools would see it.
      window.__commits = 0;
      window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
        supportsFiber: true,
        renderers: new Map(),
        inject: () => 1,
        onCommitFiberRoot: () => window.__commits++,
        onCommitFiberUnmount: () => {},
        onPostCommitFiberRoot: () => {},
        checkDCE: () => {},
      };
    });
    await p.page.reload();
    await p.page.clock.resume();
    const clock = p.page.locator('[aria-label^="Recording Design review, "]');
    await clock.waitFor({ state: "attached" });
    await p.page.waitForTimeout(500);
    const before = await clock.getAttribute("aria-label");
    const shown = await clock.textContent();
    await p.page.evaluate(() => ((window.__measured = 0), (window.__commits = 0)));
    await p.page.waitForTimeout(2200);
    assert.notEqual(await clock.getAttribute("aria-label"), before);
    assert.notEqual(await clock.textContent(), shown);
    // A render of the whole strip measures its regions and buttons; the clock alone does not, nor does it
    // render anything.
    assert.deepEqual(await p.page.evaluate(() => ({ measured: window.__measured, commits: window.__commits })), { measured: 0, commits: 0 });
    // The pointer over the strip shows the clock; it still reads the time.
    await p.emit("hover", true);
    await waitFor(async () => (await clock.getAttribute("class"))?.includes("font-mono"));
    assert.match(await clock.textContent(), /^\d\d:\d\d$/);
    await p.page.close();
  });

  test("the strip while recording with sound: the bars move at most 10 times a second", async () => {
    const recording = { ...snapshotRecord().recording, state: "recording", session_id: "s1", title: "Design review", started_at_ms: NOW - 5000, elapsed_ms: 5000, running_since_ms: NOW - 5000 };
    const p = await openPage(suite.browser.context, `${suite.origin}/index.html`, { answers: { ...common, snapshot: snapshotRecord({ recording }) }, kv: { "ui.onboarded": "true" } });
    await p.page.addInitScript(countWork);
    await p.page.reload();
    // The fixed clock of the suite, running on: these tests count the page's real timers and frames.
    await p.page.clock.resume();
    const bars = p.page.getByRole("img", { name: "Recording" });
    await bars.waitFor();
    await p.page.evaluate(() => window.__idleMark());
    const drawn = await p.page.evaluate(async () => {
      const meter = document.querySelector('[role="img"][aria-label="Recording"]');
      const look = () => [...meter.querySelectorAll("span")].map((b) => b.style.clipPath).join();
      const pictures = new Set();
      // One batch of changes to the bars is one frame drawn.
      let draws = 0;
      const watch = new MutationObserver(() => draws++);
      watch.observe(meter, { subtree: true, attributes: true, attributeFilter: ["style"] });
      const start = performance.now();
      while (performance.now() - start < 1000) {
        window.__VORY_STANDIN__.emit("level", { v: 0.5 + 0.4 * Math.sin(performance.now() / 50) });
        pictures.add(look());
        await new Promise((r) => setTimeout(r, 33));
      }
      watch.disconnect();
      return { draws, pictures: pictures.size };
    });
    // Moving with the level, at the meter's pace, not the screen's.
    assert.ok(drawn.pictures > 3, `the bars moved: ${drawn.pictures} pictures`);
    assert.ok(drawn.draws <= 11, `${drawn.draws} draws in a second`);
    assert.equal((await p.page.evaluate(() => window.__idle.frames)), 0);
    await p.page.close();
  });

  test("the strip while recording with sound: the clock's new time is drawn with a step of the bars", async () => {
    const recording = { ...snapshotRecord().recording, state: "recording", session_id: "s1", title: "Design review", started_at_ms: NOW - 5000, elapsed_ms: 5000, running_since_ms: NOW - 5000 };
    const p = await openPage(suite.browser.context, `${suite.origin}/index.html`, { answers: { ...common, snapshot: snapshotRecord({ recording }) }, kv: { "ui.onboarded": "true" } });
    await p.page.clock.resume();
    await p.page.getByRole("img", { name: "Recording" }).waitFor();
    await p.page.locator('[aria-label^="Recording Design review, "]').waitFor({ state: "attached" });
    const seen = await p.page.evaluate(async () => {
      const meter = document.querySelector('[role="img"][aria-label="Recording"]');
      const clock = document.querySelector('[aria-label^="Recording Design review, "]');
      // Changes made in one task come in one batch of records, and are drawn in one frame.
      const batches = [];
      const watch = new MutationObserver((records) =>
        batches.push({ clock: records.some((r) => r.target === clock || r.target.parentNode === clock), bars: records.some((r) => meter.contains(r.target)) }),
      );
      watch.observe(meter, { subtree: true, attributes: true, attributeFilter: ["style"] });
      watch.observe(clock, { attributes: true, childList: true, characterData: true, subtree: true });
      const start = performance.now();
      while (performance.now() - start < 3500) {
        window.__VORY_STANDIN__.emit("level", { v: 0.5 + 0.4 * Math.sin(performance.now() / 50) });
        await new Promise((r) => setTimeout(r, 200));
      }
      watch.disconnect();
      const ticks = batches.filter((b) => b.clock);
      return { ticks: ticks.length, alone: ticks.filter((b) => !b.bars).length };
    });
    // Still every second, and never a frame of its own while the bars move.
    assert.ok(seen.ticks >= 3 && seen.ticks <= 4, `${seen.ticks} changes of the clock in 3.5 s`);
    assert.equal(seen.alone, 0);
    await p.page.close();
  });
});

// The release notes' demos loop while they show, but without a running CSS animation: without a GPU one
// keeps the engine's frame clock going at the screen's rate. Each changes a few times a second and stands
// still while its window is hidden. On the page's manual clock.
describe("the release notes' demos", () => {
  // The opacities inside each demo, as one text per demo.
  const looks = (p) => p.page.evaluate(() => [...document.querySelectorAll("[data-demo]")].map((d) => [...d.querySelectorAll("*")].map((e) => getComputedStyle(e).opacity).join(",")).join("|"));

  const card = { id: "whats-new::5.0.0::1", kind: "system", tier: "whats-new", title: "", body: null, secondary: null, primary: null, at_ms: null };
  for (const [title, name, over, open] of [
    [
      "in the panel",
      "panel.html",
      {},
      async (p) => {
        await p.page.getByRole("tablist", { name: "Views" }).waitFor();
        await p.emit("panel:view", "welcome");
        await p.page.getByRole("heading", { name: "Updates, right on the strip" }).waitFor();
      },
    ],
    [
      "on a card",
      "cards.html",
      { snapshot: snapshotRecord({ card }) },
      async (p) => {
        await p.page.locator("[data-demo]").first().waitFor();
        // The card's own entrance, a transition that ends, is over first. It starts two frames after the
        // card shows, and frames come from the page's manual clock.
        await p.page.clock.runFor(100);
        await waitFor(async () => (await p.page.evaluate(() => getComputedStyle(document.querySelector("[data-card-id]")).opacity === "1" && document.getAnimations().length === 0)));
      },
    ],
  ]) {
    test(`${title}: they move in steps with no animation running, and stop while hidden`, async () => {
      const p = await openPage(suite.browser.context, `${suite.origin}/${name}`, {
        answers: { ...common, panel_hide: null, card_action: null, ...over },
        kv: { "ui.onboarded": "true", "ui.whats_new_pending": "5.3.1|5.3.2" },
        viewport: { width: 480, height: 640 },
      });
      await p.page.addInitScript(countWork);
      await p.page.reload();
      await open(p);
      await p.page.evaluate(() => window.__idleMark());
      const seen = [];
      for (let i = 0; i < 16; i++) {
        await p.page.clock.runFor(100);
        seen.push(await looks(p));
      }
      // Moving: several pictures over 1.6 s, each held for at least two tenths of a second.
      assert.ok(new Set(seen).size >= 4, `the demos moved: ${new Set(seen).size} pictures`);
      for (let i = 1; i < seen.length - 1; i++) assert.ok(seen[i] === seen[i - 1] || seen[i] === seen[i + 1], `picture ${i} held one tenth only`);
      const work = await p.page.evaluate(() => ({ frames: window.__idle.frames, running: document.getAnimations().filter((a) => a.playState === "running").map((a) => a.animationName ?? "?") }));
      assert.deepEqual(work, { frames: 0, running: [] });

      await p.page.evaluate(() => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
        document.dispatchEvent(new Event("visibilitychange"));
        window.__idleMark();
      });
      const still = await looks(p);
      await p.page.clock.runFor(3000);
      assert.equal(await looks(p), still);
      assert.deepEqual(await p.page.evaluate(() => window.__idle.fastTimers), []);

      await p.page.evaluate(() => {
        delete document.hidden;
        delete document.visibilityState;
        document.dispatchEvent(new Event("visibilitychange"));
      });
      const again = new Set();
      for (let i = 0; i < 12; i++) {
        await p.page.clock.runFor(200);
        again.add(await looks(p));
      }
      assert.ok(again.size >= 3, `the demos move again once shown: ${again.size} pictures`);
      assert.deepEqual(p.problems, []);
      await p.page.close();
    });
  }
});
