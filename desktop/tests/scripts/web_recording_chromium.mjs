// A screen recording made by a real browser, saved through `vory --headless`: headless Chromium's
// MediaRecorder records a moving canvas as WebM in 100 ms chunks; the chunks go to the program as raw
// bodies between capture_video_web_started and the stop handshake. The saved file must equal the
// chunks' concatenation (cmp) and be accepted by ffprobe; a second recording in the same minute gets
// " (2)"; a stop with no chunks leaves no file and sets the runtime's error.
//
//   node web_recording_chromium.mjs <vory> <web/node_modules>
// Exit 77 (skipped) when Chromium, ffprobe or playwright-core is missing.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import readline from "node:readline";

const [vory, modules] = process.argv.slice(2);
const chromiumPath = process.env.VORY_CHROMIUM ?? "/usr/bin/chromium";
for (const tool of [chromiumPath, "/usr/bin/ffprobe"]) {
  if (!fs.existsSync(tool)) {
    console.log(`SKIP: ${tool} is not installed`);
    process.exit(77);
  }
}
if (!fs.existsSync(path.join(modules, "playwright-core", "package.json"))) {
  console.log(`SKIP: playwright-core is not in ${modules} (scripts/setup installs the web packages)`);
  process.exit(77);
}
const require = createRequire(path.join(modules, "playwright-core", "package.json"));
const { chromium } = require("playwright-core");

let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    console.error(`FAIL: ${what}`);
  }
}

// ---- the browser's recording ----

async function recordWebm() {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu"],
  });
  try {
    const page = await browser.newPage();
    return await page.evaluate(async () => {
      const canvas = document.createElement("canvas");
      canvas.width = 320;
      canvas.height = 240;
      document.body.appendChild(canvas);
      const g = canvas.getContext("2d");
      let frame = 0;
      const timer = setInterval(() => {
        g.fillStyle = `hsl(${(frame * 12) % 360} 80% 50%)`;
        g.fillRect(0, 0, 320, 240);
        g.fillStyle = "#fff";
        g.fillRect((frame * 8) % 320, 100, 40, 40);
        frame++;
      }, 33);
      const stream = canvas.captureStream(30);
      const recorder = new MediaRecorder(stream, { mimeType: "video/webm" });
      const chunks = [];
      recorder.ondataavailable = (e) => {
        if (e.data.size > 0) chunks.push(e.data);
      };
      const stopped = new Promise((resolve) => (recorder.onstop = resolve));
      recorder.start(100);
      await new Promise((r) => setTimeout(r, 2000));
      recorder.stop();
      await stopped;
      clearInterval(timer);
      const out = [];
      for (const blob of chunks) {
        const bytes = new Uint8Array(await blob.arrayBuffer());
        let s = "";
        for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        out.push(btoa(s));
      }
      return out;
    });
  } finally {
    await browser.close();
  }
}

// ---- the program ----

class Program {
  constructor(home) {
    const env = { ...process.env };
    for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"]) delete env[k];
    Object.assign(env, {
      HOME: home,
      XDG_DATA_HOME: path.join(home, "data"),
      XDG_CONFIG_HOME: path.join(home, "config"),
      VORY_API_URL: "http://127.0.0.1:9",
      VORY_WEB_URL: "http://127.0.0.1:9",
      VORY_CHAT_API_URL: "http://127.0.0.1:9",
      VORY_STREAM_URL: "ws://127.0.0.1:9",
      VORY_AUTH_URL: "http://127.0.0.1:9",
      VORY_UPDATE_FEED_URL: "https://127.0.0.1:9/desktop",
    });
    this.child = spawn(vory, ["--headless"], { env, stdio: ["pipe", "pipe", "inherit"] });
    this.waiting = new Map();
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      let v;
      try {
        v = JSON.parse(line);
      } catch {
        return;
      }
      if (v && typeof v.id === "number" && this.waiting.has(v.id)) {
        this.waiting.get(v.id)(v);
        this.waiting.delete(v.id);
      }
    });
    this.next = 1;
  }
  send(message) {
    const id = this.next++;
    const answer = new Promise((resolve) => this.waiting.set(id, resolve));
    this.child.stdin.write(JSON.stringify({ id, ...message }) + "\n");
    return answer;
  }
  ask(cmd, args = {}) {
    return this.send({ cmd, args });
  }
  async end() {
    this.child.stdin.end();
    return new Promise((resolve) => this.child.on("exit", resolve));
  }
}

// Started, the chunks posted, then the stop and the page's end (repeated until the stop answers, as the
// end may come before the stop is ready for it).
async function recording(program, chunks) {
  const started = await program.ask("capture_video_web_started", { title: "Screen 1" });
  check("ok" in started, `started: ${JSON.stringify(started)}`);
  for (const c of chunks) {
    const r = await program.send({ cmd: "capture_video_web_chunk", body_base64: c });
    check("ok" in r, `chunk: ${JSON.stringify(r)}`);
  }
  let answered = null;
  const stop = program.ask("capture_video_stop").then((v) => (answered = v));
  while (answered === null) {
    await program.ask("capture_video_web_end");
    await new Promise((r) => setTimeout(r, 20));
  }
  await stop;
  return answered;
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), "vory-webm-"));
try {
  const chunks = await recordWebm();
  check(chunks.length >= 3, `MediaRecorder gave ${chunks.length} chunks`);
  const whole = Buffer.concat(chunks.map((c) => Buffer.from(c, "base64")));
  fs.writeFileSync(path.join(home, "chunks.webm"), whole);

  const program = new Program(home);
  const first = await recording(program, chunks);
  check(first.ok && typeof first.ok.path === "string", `first stop: ${JSON.stringify(first)}`);
  const saved = first.ok.path;
  check(path.dirname(saved) === path.join(home, "Videos", "Vory"), `saved in ${path.dirname(saved)}`);
  check(/^Screen recording \d\d\.\d\d\.webm$/.test(path.basename(saved)), `name ${path.basename(saved)}`);
  check(spawnSync("cmp", [saved, path.join(home, "chunks.webm")]).status === 0, "the file equals the chunks");
  const probe = spawnSync("ffprobe", ["-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "json", saved]);
  check(probe.status === 0, `ffprobe: ${probe.stderr}`);
  const streams = probe.status === 0 ? JSON.parse(probe.stdout).streams : [];
  check(streams.some((s) => s.codec_type === "video"), `ffprobe streams ${JSON.stringify(streams)}`);

  const second = await recording(program, chunks);
  const secondName = second.ok ? path.basename(second.ok.path) : "";
  // The same minute, or the next when the clock turned meanwhile.
  if (secondName.slice(0, 22) === path.basename(saved).slice(0, 22)) {
    check(secondName.endsWith(" (2).webm"), `second name ${secondName}`);
  }
  const before = fs.readdirSync(path.join(home, "Videos", "Vory")).length;
  const empty = await recording(program, []);
  check(empty.err === "Screen recording stopped. Nothing was saved.", `empty stop: ${JSON.stringify(empty)}`);
  check(fs.readdirSync(path.join(home, "Videos", "Vory")).length === before, "an empty stop leaves no file");
  const snapshot = await program.ask("snapshot");
  check(typeof snapshot.ok?.error === "string" && snapshot.ok.error.length > 0, `runtime error: ${JSON.stringify(snapshot.ok?.error)}`);
  check((await program.end()) === 0, "the program exits 0");
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}
console.log(failures === 0 ? "ok" : `${failures} failures`);
process.exit(failures === 0 ? 0 : 1);
