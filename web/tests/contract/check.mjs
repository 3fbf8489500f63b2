// The contract between the pages and the native commands, checked after the page suites: every distinct
// (window, command, argument shape) the page tests invoked (recorded by the harness under VORY_CONTRACT_DIR)
// is sent once to a real `vory --headless` in a scratch data folder, signed out, with every service address
// on a closed local port. An answer that is an argument error of the dispatcher or of a handler's own reader
// fails the check; the command's own refusals (signed out, no network, no such id) are fine.
//
//   node tests/contract/check.mjs <folder of calls-*.jsonl>
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { VORY_BIN, closedPort, startRelay } from "../pages/relay.mjs";

// Commands whose run reaches outside the scratch folder: only their argument readers are run, through the
// headless driver's `command_args_check`, which stops before the body acts.
export const READERS_ONLY = {
  open_link: "opens the browser",
  open_web: "opens the browser",
  sign_in: "opens the browser",
  notification_join: "opens the browser",
  join_upcoming: "opens the browser",
  connect_app: "opens the browser",
  calc_paste: "pastes into the frontmost application",
  copy_text: "writes the clipboard",
  clip_copy: "writes the clipboard",
  clip_copy_image: "writes the clipboard",
  start_recording: "records the microphone and system audio",
  recording_resume: "records the microphone and system audio",
  resume_recording: "records the microphone and system audio",
  pause_recording: "acts on a recording",
  stop_recording: "acts on a recording",
  dictation_toggle: "records the microphone",
  request_microphone: "asks the system for the microphone",
  request_accessibility: "asks the system for accessibility",
  open_privacy_settings: "opens the system settings",
  tray_open_menubar_settings: "opens the system settings",
  capture_screenshot: "grabs the screen",
  capture_video_start: "records the screen",
  capture_video_stop: "acts on a screen recording",
  bug_report_screenshot: "grabs the screen",
  capture_bar_show: "grabs the screen for the capture bar",
  file_open_at: "opens a file in another application",
  clip_file_open: "opens a file in another application",
  daylog_reveal: "opens the file manager",
  pick_folder: "opens a folder dialog",
  quit_app: "ends the program",
  install_update: "installs and restarts the program",
  move_to_applications: "moves the program's files",
  image_data: "fetches an address from the web",
  favicon: "fetches a site's icon from the web",
  clip_link_title: "fetches a page from the web",
};

// The answers that mean the two sides disagree on the arguments, as the dispatcher and the handlers' own
// readers word them.
const ARGUMENT_ERROR =
  /invalid args|missing field|missing required key|invalid type|invalid length|unknown variant|expected a value for key|Command \S+ not found|was never registered/;
export const isArgumentError = (text) => typeof text === "string" && ARGUMENT_ERROR.test(text);

export function readRecords(dir) {
  const seen = new Map();
  for (const name of readdirSync(dir).filter((n) => /^calls-.*\.jsonl$/.test(n)).sort()) {
    for (const line of readFileSync(join(dir, name), "utf8").split("\n")) {
      if (!line.trim()) continue;
      const r = JSON.parse(line);
      const key = JSON.stringify([r.window, r.command, r.shape]);
      if (!seen.has(key)) seen.set(key, r);
    }
  }
  return [...seen.values()];
}

// A local port that nothing listens on: the program's calls to it are refused at once.
export async function startScratchVory() {
  const closed = `http://127.0.0.1:${await closedPort()}`;
  const env = (home) => ({
    XDG_RUNTIME_DIR: home,
    DISPLAY: undefined,
    WAYLAND_DISPLAY: undefined,
    VORY_AUDIO_FIXTURE: undefined,
    VORY_CAPTURE_LAYER: undefined,
    VORY_FAVICON_CONNECT_TO: undefined,
    // No session bus: no keyring, so the run is signed out.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, "no-bus")}`,
    ...Object.fromEntries(["VORY_EU_SPEECH_URL", "VORY_STT_HUB_URL", "VORY_UPDATE_FEED_URL", "VORY_RATES_URL", "VORY_GEOCODE_URL", "VORY_FORECAST_URL"].map((k) => [k, closed])),
  });
  const relay = startRelay({ backend: closed, env });
  return {
    // Answers {ok} or {err}, or {timeout: true} when no answer comes in time.
    send({ cmd, args, body, window }, timeoutMs = 20_000) {
      let timer;
      const late = new Promise((resolve) => (timer = setTimeout(() => resolve({ timeout: true }), timeoutMs)));
      const answer = relay.send(cmd, body ?? args ?? {}, window).then(
        (ok) => ({ ok }),
        (e) => ({ err: e.message }),
      );
      return Promise.race([answer, late]).finally(() => clearTimeout(timer));
    },
    close: () => relay.close(),
  };
}

// The request line that carries one recorded invocation.
export function requestOf(record) {
  if (READERS_ONLY[record.command]) return { cmd: "command_args_check", args: { command: record.command, args: record.args }, window: record.window };
  if (record.args && typeof record.args.$bytes === "number") return { cmd: record.command, body: Buffer.alloc(Math.min(record.args.$bytes, 64)), window: record.window };
  return { cmd: record.command, args: record.args, window: record.window };
}

// The command names the pages may invoke (src/bridge/commands.ts): the ones no page test reaches are at least
// looked up by name, through the argument check, which runs nothing.
export function pageCommandNames() {
  const text = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "src", "bridge", "commands.ts"), "utf8");
  return [...text.matchAll(/^ {2}([a-z_]+): (?:\[|null)/gm)].map((m) => m[1]);
}

export async function checkRecords(records, vory, names = []) {
  const failures = [];
  const unanswered = [];
  const recorded = new Set(records.map((r) => r.command));
  for (const command of names.filter((n) => !recorded.has(n))) {
    const answer = await vory.send({ cmd: "command_args_check", args: { command, args: {} }, window: "panel" });
    if ("err" in answer && /^Command \S+ not found$/.test(answer.err)) failures.push({ window: "-", command, args: {}, source: "src/bridge/commands.ts", err: answer.err });
  }
  for (const r of records) {
    const answer = await vory.send(requestOf(r));
    if (answer.timeout) unanswered.push(r);
    else if ("err" in answer && isArgumentError(answer.err)) failures.push({ ...r, err: answer.err });
  }
  return { failures, unanswered };
}

async function main() {
  const dir = process.argv[2] ?? process.env.VORY_CONTRACT_DIR;
  if (!dir || !existsSync(dir)) throw new Error("usage: check.mjs <folder the page harness wrote its calls-*.jsonl to>");
  if (!existsSync(VORY_BIN)) throw new Error(`no program at ${VORY_BIN} (set VORY_BIN)`);
  const records = readRecords(dir);
  // An empty record means the harness wrote nothing: the check would pass without checking anything.
  if (records.length === 0) throw new Error(`no invocations recorded under ${dir}`);
  const started = performance.now();
  const vory = await startScratchVory();
  let result;
  try {
    result = await checkRecords(records, vory, pageCommandNames());
  } finally {
    await vory.close();
  }
  const commands = new Set(records.map((r) => r.command));
  const readersOnly = [...commands].filter((c) => READERS_ONLY[c]).sort();
  console.log(`contract: ${records.length} argument shapes of ${commands.size} commands sent (and ${pageCommandNames().length - commands.size} more of the pages' commands looked up by name) to vory --headless in ${((performance.now() - started) / 1000).toFixed(1)} s; readers only: ${readersOnly.join(", ") || "none"}`);
  for (const u of result.unanswered) console.log(`contract: no answer in time: ${u.command} ${JSON.stringify(u.args)} (from ${u.source})`);
  for (const f of result.failures) console.log(`contract: ${f.window}: ${f.command} ${JSON.stringify(f.args)} (from ${f.source}): ${f.err}`);
  if (result.failures.length || result.unanswered.length) process.exit(1);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(`contract: ${e.message}`);
    process.exit(1);
  });
}
