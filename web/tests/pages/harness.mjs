import { appendFileSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { argShape } from "../contract/shape.mjs";
import { startServer } from "./server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const SHOTS = process.env.VORY_SHOTS_DIR ?? join(here, "..", "..", "test-results");

// Every page test runs on a fixed clock, so no result depends on the day the suite runs: the instant is
// local time in the zone the test process runs in (`TZ`), which the browser shares. A sweep over dates and
// zones sets `VORY_TEST_NOW` (any text `Date.parse` takes) and `TZ`.
export const NOW = (() => {
  const text = process.env.VORY_TEST_NOW ?? "2026-12-16T10:30:00";
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) throw new Error(`VORY_TEST_NOW is not a date: ${text}`);
  return ms;
})();

// The browser's zone is the test process's: Chromium takes IANA names only.
function browserZone() {
  const tz = process.env.TZ?.replace(/^:/, "");
  return tz && (tz.includes("/") || tz === "UTC") ? tz : undefined;
}

// Local midnight `d` days from NOW, at `h`:`m`.
export function dayAt(d, h = 0, m = 0) {
  const t = new Date(NOW);
  t.setHours(0, 0, 0, 0);
  t.setDate(t.getDate() + d);
  t.setHours(h, m);
  return t;
}

const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function launch(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), "vory-pages-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VORY_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: FLAGS,
    viewport: { width: 660, height: 200 },
    timezoneId: browserZone(),
    ...options,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Every invocation a page test makes, whoever answers it, is written down when `VORY_CONTRACT_DIR` names a
// folder: one line per distinct (window, command, argument shape), in a file of this test process. The contract
// check sends each to the real program afterwards, since the stand-in accepts any arguments. The stand-in keeps
// its calls; they are read when the page closes, so recording adds nothing to the page's own timing.
const contractDir = process.env.VORY_CONTRACT_DIR;
const contractSeen = new Set();
async function recordCalls(page) {
  if (!contractDir || page.isClosed()) return;
  const seen = await page
    .evaluate(() => {
      const s = window.__VORY_STANDIN__;
      if (!s) return null;
      const labels = { panel: "panel", cards: "cards", capture: "capture", select: "capture-select", menu: "strip-menu" };
      // A binary body is told by its length alone.
      const calls = s.calls.map(({ command, args }) => ({ command, args: args instanceof Uint8Array ? { $bytes: args.length } : args }));
      return { window: labels[document.body?.dataset.surface ?? ""] ?? "strip", calls };
    })
    .catch(() => null);
  for (const c of seen?.calls ?? []) recordInvocation(seen.window, c.command, c.args);
}
function recordInvocation(window, command, args) {
  const shape = argShape(args);
  const key = JSON.stringify([window, command, shape]);
  if (contractSeen.has(key)) return;
  contractSeen.add(key);
  mkdirSync(contractDir, { recursive: true });
  const source = basename(process.argv[1] ?? "");
  appendFileSync(join(contractDir, `calls-${process.pid}.jsonl`), `${JSON.stringify({ window, command, shape, args, source })}\n`);
}

// Opens a page with the stand-in bridge scripted before any page script runs, and collects everything
// that would count as a broken load: console errors, uncaught exceptions, policy violations.
// `backend`, when given, answers `api_request` from the test process: the stand-in backend of a page test.
// The page's clock starts at NOW and runs on; `clock` (an option of `page.clock.install`, or true) installs it
// with other options, and `clock: "real"` leaves the real clock. A page with a `relay` shares the clock of the
// real program behind it: its clock, when installed, starts at the real time.
// `relay` (a relay of relay.mjs) with `relayed` (command names) sends those commands to a real `vory --headless`,
// and the program's events named in `relayedEvents` come back to the page.
export async function openPage(context, url, { answers = {}, failures = {}, kv = {}, version = "5.3.2", viewport, backend, clock, relay, relayed = [], relayedEvents = [] } = {}) {
  const page = await context.newPage();
  if (contractDir) {
    const close = page.close.bind(page);
    page.close = async (options) => {
      await recordCalls(page);
      return close(options);
    };
  }
  // Generous: the suite runs two files at once beside the native tests, and a loaded machine is slow to paint.
  page.setDefaultTimeout(15_000);
  if (viewport) await page.setViewportSize(viewport);
  if (clock !== "real" && !(clock === undefined && relay)) {
    const start = relay ? {} : { time: NOW };
    await page.clock.install(clock && clock !== true ? { ...start, ...clock } : start);
  }
  if (backend) await page.exposeFunction("__voryBackend", backend);
  if (relay) await page.exposeFunction("__voryRelay", (cmd, args) => relay.send(cmd, args));
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  await page.addInitScript(
    ({ answers, failures, kv: initialKv, version, relayed }) => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
      window.__VORY_STANDIN_SETUP__ = (s) => {
        const kv = new Map(Object.entries(initialKv));
        s.handle("kv_get", ({ key }) => (kv.has(key) ? kv.get(key) : null));
        s.handle("kv_set", ({ key, value }) => {
          kv.set(key, value);
          return null;
        });
        for (const [cmd, value] of Object.entries(answers)) s.answer(cmd, value);
        for (const [cmd, msg] of Object.entries(failures)) s.fail(cmd, msg);
        if (window.__voryBackend) s.handle("api_request", (args) => window.__voryBackend(args));
        if (window.__voryRelay) for (const cmd of relayed) s.handle(cmd, (args) => window.__voryRelay(cmd, args));
        s.setVersion(version);
      };
    },
    { answers, failures, kv, version, relayed },
  );
  // A loaded machine can take a while to start a page; the steps after it keep the short timeout.
  await page.goto(url, { timeout: 20_000 });
  // The program's events for the panel reach the page as the shell would deliver them.
  if (relay && relayedEvents.length) {
    const names = new Set(relayedEvents);
    const stop = relay.onEvent((m) => {
      if (m.window === "panel" && names.has(m.event) && !page.isClosed()) page.evaluate(([e, p]) => window.__VORY_STANDIN__?.emit(e, p), [m.event, m.payload]).catch(() => undefined);
    });
    page.once("close", stop);
  }
  return {
    page,
    problems,
    async violations() {
      return page.evaluate(() => window.__violations);
    },
    calls(command) {
      return page.evaluate((c) => window.__VORY_STANDIN__.calls.filter((x) => !c || x.command === c), command);
    },
    emitted(event) {
      return page.evaluate((e) => window.__VORY_STANDIN__.emitted.filter((x) => !e || x.event === e), event);
    },
    emit(event, payload) {
      return page.evaluate(([e, p]) => window.__VORY_STANDIN__.emit(e, p), [event, payload]);
    },
    answer(command, value) {
      return page.evaluate(([c, v]) => window.__VORY_STANDIN__.answer(c, v), [command, value]);
    },
  };
}

// What every window's page asks of the native side as it starts and while it rests: enough for each page
// to load and settle with nothing else scripted.
export function windowAnswers() {
  return {
    log: null,
    snapshot: snapshotRecord(),
    update_status: { state: "idle", version: "", deferred: false },
    capture_capabilities: { screenshot: true, video: true, video_in_webview: false },
    set_strip_regions: { native_drag: false, layout: { side: "right", vside: "up" } },
    strip_set_editing: null,
    panel_pending: null,
    panel_size: "compact",
    panel_geometry: { gutter: 24, side: "above" },
    cards_height: null,
    cards_visible: null,
    strip_menu_state: null,
    capture_select_frame: null,
    capture_select_done: null,
    favicon: null,
  };
}

export function snapshotRecord(over = {}) {
  return {
    version: "5.3.2",
    auth: { status: "signed_in", user: { id: 1, email: "ada@example.com", name: "Ada" } },
    recording: { state: "idle", session_id: null, title: null, platform: null, started_at_ms: null, elapsed_ms: 0, running_since_ms: null, system_audio: "off", live: "down", live_reason: null, stream_connected: false, recent: [] },
    upload: { pending_segments: 0, last_error: null, backend_supports_native: null },
    detected: null,
    error: null,
    card: null,
    upcoming: [],
    dictation: { state: "idle", mode: null, route: null, model: "ready", model_progress: null, model_bytes: null, last_outcome: null, last_text: null, needs_accessibility: false },
    slides: null,
    shortcuts: { dictation_key: "left_ctrl", handsfree_shortcut: "", ask_shortcut: "Control+Space", ask_shortcut_active: "Control+Space", ask_shortcut_fallback: false, capture_shortcut: "Control+Shift+S" },
    capture: { video: null },
    calendar: { connected: true, providers: [] },
    ...over,
  };
}

export async function waitFor(fn, { timeout = 3000, step = 25 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, step));
  }
}

// Pastes files into the element `selector` finds, as a paste from the clipboard does. A file is
// {name, type} with `png: [width, height]` (a black picture drawn in the page) or `bytes` (that many zero
// bytes; with `varied`, byte i is (i * 7) & 0xff, so that a copy that loses or moves some shows it).
export async function pasteFiles(page, selector, files) {
  await page.evaluate(
    async ({ selector, files }) => {
      const dt = new DataTransfer();
      for (const f of files) {
        let body;
        if (f.png) {
          const c = document.createElement("canvas");
          [c.width, c.height] = f.png;
          c.getContext("2d").fillRect(0, 0, c.width, c.height);
          body = await new Promise((r) => c.toBlob(r, "image/png"));
        } else {
          body = new Uint8Array(f.bytes);
          if (f.varied) body = body.map((_, i) => (i * 7) & 0xff);
        }
        dt.items.add(new File([body], f.name, { type: f.type }));
      }
      document.querySelector(selector).dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    },
    { selector, files },
  );
}

// The server and the browser one test file shares, started before its first test and closed after its last.
export function pageSuite(before, after, launchOptions = {}) {
  const dist = join(here, "..", "..", "dist");
  const suite = { origin: null, browser: null, server: null };
  before(async () => {
    ({ server: suite.server, origin: suite.origin } = await startServer(dist));
    suite.browser = await launch(launchOptions);
  });
  after(async () => {
    for (const page of suite.browser?.context.pages() ?? []) await recordCalls(page);
    await suite.browser?.close();
    suite.server?.close();
  });
  return suite;
}

// What the panel page asks for before any view does.
export function panelAnswers(over = {}) {
  return { log: null, snapshot: snapshotRecord(), panel_pending: null, panel_size: "compact", panel_geometry: { gutter: 24, side: "above" }, ask_ready_clear: null, ...over };
}
