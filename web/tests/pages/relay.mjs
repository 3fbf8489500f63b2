// Carries a page's commands to a real `vory --headless` in a fresh data folder, one JSON line each way.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const VORY_BIN = process.env.VORY_BIN ?? join(here, "..", "..", "..", "build", "default", "desktop", "vory");
export const haveVory = () => existsSync(VORY_BIN);

const APP = "com.vorytechnologies.vory-meeting";
const KEYRING_ENTRY = `xdg:schema '${APP}.Credential' service '${APP}' account 'session-token'`;
export const haveKeyring = () => ["/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool"].every(existsSync);

// `backend` (an origin such as http://127.0.0.1:1234) is every service address of the run; with `token`
// the run starts in a D-Bus session of its own whose unlocked keyring holds that sign-in. `env` is laid over
// the environment last; a variable set to undefined there is removed.
export function startRelay({ backend, token, env: over = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "vory-relay-"));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CONFIG_HOME: join(home, "config"), XDG_CACHE_HOME: join(home, "cache") };
  if (backend) Object.assign(env, { VORY_API_URL: backend, VORY_AUTH_URL: backend, VORY_WEB_URL: backend, VORY_CHAT_API_URL: backend, VORY_STREAM_URL: backend.replace(/^http/, "ws") + "/stream" });
  for (const [k, v] of Object.entries(typeof over === "function" ? over(home) : over)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  let child;
  if (token) {
    const run = join(home, "run");
    mkdirSync(run, { mode: 0o700 });
    Object.assign(env, { XDG_RUNTIME_DIR: run, DISPLAY: "", WAYLAND_DISPLAY: "", TOKEN: token, VORY: VORY_BIN });
    const script = `printf keyring-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90\nprintf %s "$TOKEN" | secret-tool store --label=Vory ${KEYRING_ENTRY} || exit 91\nexec "$VORY" --headless\n`;
    child = spawn("dbus-run-session", ["--", "sh", "-c", script], { env, stdio: ["pipe", "pipe", "ignore"] });
  } else {
    child = spawn(VORY_BIN, ["--headless"], { env, stdio: ["pipe", "pipe", "ignore"] });
  }
  const waiting = new Map();
  const listeners = new Set();
  let next = 1;
  createInterface({ input: child.stdout }).on("line", (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (msg && typeof msg.event === "string") {
      for (const l of listeners) l(msg);
      return;
    }
    const w = msg && typeof msg.id === "number" ? waiting.get(msg.id) : undefined;
    if (!w) return;
    waiting.delete(msg.id);
    if ("err" in msg) w.reject(new Error(msg.err));
    else w.resolve(msg.ok);
  });
  return {
    home,
    dataDir: join(home, "data", "com.vorytechnologies.vory-meeting"),
    // `args` may be a Buffer: the raw body of the command that takes bytes.
    send(cmd, args = {}, window = "panel") {
      const id = next++;
      const body = Buffer.isBuffer(args) ? { body_base64: args.toString("base64") } : { args };
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        child.stdin.write(`${JSON.stringify({ id, cmd, ...body, window })}\n`);
      });
    },
    // Every event the program emits, as {event, window, payload}; answers a function that stops listening.
    onEvent(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    async close() {
      child.stdin.end();
      // A program that does not end after its input does is a fault of its own; the run still ends.
      const killer = setTimeout(() => child.kill("SIGKILL"), 20_000);
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      clearTimeout(killer);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A local port nothing listens on: a service address the program can reach only to be refused.
export function closedPort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A signed-out `vory --headless` with every service address on a closed local port, started before the
// block's first test and closed after its last; what it answers stands for that relay.
export function offlineRelay(before, after) {
  let relay = null;
  before(async () => {
    relay = startRelay({ backend: `http://127.0.0.1:${await closedPort()}` });
  });
  after(async () => {
    await relay?.close();
  });
  return {
    send: (...args) => relay.send(...args),
    onEvent: (fn) => relay.onEvent(fn),
  };
}
