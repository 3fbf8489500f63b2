// A minute of the real program on a desktop: Xvfb with openbox, `vory --drive` signed in through its own
// keyring against a stand-in backend on 127.0.0.1, the strip swept and clicked with xdotool, the cards shown,
// and every panel view opened once. Afterwards the program's log is searched for argument errors; any found is
// printed and fails the run.
//
//   node tests/contract/desktop_use.mjs [seconds]     (VORY_BIN names the program)
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { isArgumentError } from "./check.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const VORY_BIN = process.env.VORY_BIN ?? join(here, "..", "..", "..", "build", "default", "desktop", "vory");
const seconds = Number(process.argv[2] ?? 60);
const APP = "com.vorytechnologies.vory-meeting";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function backend() {
  const server = createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      const path = req.url.split("?")[0];
      res.writeHead(200, { "Content-Type": "application/json" });
      if (path === "/api/v1/auth/session") return res.end(JSON.stringify({ data: { id: "u-1", email: "ada@example.com", name: "Ada" } }));
      res.end(JSON.stringify({ data: [] }));
    });
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r({ server, origin: `http://127.0.0.1:${server.address().port}` })));
}

async function main() {
  if (!existsSync(VORY_BIN)) throw new Error(`no program at ${VORY_BIN}`);
  const home = mkdtempSync(join(tmpdir(), "vory-desktop-use-"));
  const run = join(home, "run");
  mkdirSync(run, { mode: 0o700 });
  const display = `:${90 + (process.pid % 9)}`;
  const xvfb = spawn("Xvfb", [display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: "ignore" });
  await sleep(800);
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CONFIG_HOME: join(home, "config"), XDG_CACHE_HOME: join(home, "cache"), XDG_RUNTIME_DIR: run };
  delete env.WAYLAND_DISPLAY;
  const wm = spawn("openbox", [], { env, stdio: "ignore" });
  const { server, origin } = await backend();
  Object.assign(env, { VORY_API_URL: origin, VORY_AUTH_URL: origin, VORY_WEB_URL: origin, VORY_CHAT_API_URL: origin, VORY_STREAM_URL: origin.replace(/^http/, "ws") + "/stream", VORY_UPDATE_FEED_URL: origin, VORY_STT_HUB_URL: origin, TOKEN: "tok-desktop", VORY: VORY_BIN });
  const entry = `xdg:schema '${APP}.Credential' service '${APP}' account 'session-token'`;
  const script = `printf keyring-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90\nprintf %s "$TOKEN" | secret-tool store --label=Vory ${entry} || exit 91\nexec "$VORY" --drive\n`;
  const vory = spawn("dbus-run-session", ["--", "sh", "-c", script], { env, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map();
  let next = 1;
  createInterface({ input: vory.stdout }).on("line", (line) => {
    try {
      const m = JSON.parse(line);
      if (typeof m.id === "number" && waiting.has(m.id)) waiting.get(m.id)(m), waiting.delete(m.id);
    } catch {}
  });
  const send = (cmd, args = {}, window = "strip") => {
    const id = next++;
    return new Promise((resolve) => {
      waiting.set(id, resolve);
      vory.stdin.write(`${JSON.stringify({ id, cmd, args, window })}\n`);
      setTimeout(() => waiting.has(id) && (waiting.delete(id), resolve({ timeout: true })), 10_000);
    });
  };
  const xdo = (...args) => {
    try {
      return execFileSync("xdotool", args, { env, encoding: "utf8", timeout: 5000 }).trim();
    } catch {
      return "";
    }
  };
  const started = performance.now();
  try {
    await sleep(3000);
    await send("kv_set", { key: "ui.onboarded", value: "true" });
    for (let i = 0; i < 40 && (await send("snapshot")).ok?.auth?.status !== "signed_in"; i++) await sleep(250);
    const strip = xdo("search", "--name", "^Vory$").split("\n")[0] || xdo("search", "--class", "vory").split("\n")[0];
    const geo = strip ? xdo("getwindowgeometry", "--shell", strip) : "";
    const at = Object.fromEntries(geo.split("\n").filter(Boolean).map((l) => l.split("=")));
    const sx = Number(at.X ?? 0), sy = Number(at.Y ?? 0);
    console.log(`desktop use: strip window ${strip || "not found"} at ${sx},${sy}`);
    // The strip: sweep the pointer over the capsule row and click the button square.
    const sweep = async () => {
      for (let x = 300; x <= 620; x += 20) {
        xdo("mousemove", String(sx + x), String(sy + 100));
        await sleep(60);
      }
    };
    await sweep();
    xdo("mousemove", String(sx + 330), String(sy + 100));
    xdo("click", "1");
    await sleep(1500);
    await send("cards_visible", { visible: true });
    await sleep(1500);
    const views = ["ask", "mail", "calendar", "tasks", "notes", "activity", "search", "settings"];
    const per = Math.max(2000, ((seconds - 10) * 1000) / (views.length + 1));
    for (const view of views) {
      await send("panel_show", { view }, "strip");
      await sleep(per / 2);
      await sweep();
      await sleep(per / 2);
    }
    await send("panel_hide", {}, "strip");
    while (performance.now() - started < seconds * 1000) {
      await sweep();
      await sleep(1000);
    }
  } finally {
    vory.stdin.end();
    const killer = setTimeout(() => vory.kill("SIGKILL"), 20_000);
    await new Promise((r) => (vory.exitCode !== null ? r() : vory.once("exit", r)));
    clearTimeout(killer);
    wm.kill();
    xvfb.kill();
    server.close();
  }
  const logs = join(home, "data", APP, "logs");
  const lines = existsSync(logs) ? readdirSync(logs).flatMap((f) => readFileSync(join(logs, f), "utf8").split("\n")) : [];
  const errors = lines.filter((l) => isArgumentError(l));
  const fromPages = lines.filter((l) => /\[(strip|panel|cards|menu|capture|select)\]/.test(l)).length;
  console.log(`desktop use: ${((performance.now() - started) / 1000).toFixed(0)} s, ${lines.length} log lines, ${fromPages} from pages, ${errors.length} argument errors`);
  for (const e of errors) console.log(`  ${e}`);
  if (process.env.VORY_KEEP_HOME) console.log(`desktop use: kept ${home}`);
  else rmSync(home, { recursive: true, force: true });
  if (errors.length || lines.length === 0) process.exit(1);
}

main().catch((e) => {
  console.error(`desktop use: ${e.message}`);
  process.exit(1);
});
