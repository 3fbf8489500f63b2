// Carries a page's commands to a real `vory --headless` in a fresh data folder, one JSON line each way.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const VORY_BIN = process.env.VORY_BIN ?? join(here, "..", "..", "..", "build", "default", "desktop", "vory");
export const haveVory = () => existsSync(VORY_BIN);

export function startRelay() {
  const home = mkdtempSync(join(tmpdir(), "vory-relay-"));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CONFIG_HOME: join(home, "config"), XDG_CACHE_HOME: join(home, "cache") };
  const child = spawn(VORY_BIN, ["--headless"], { env, stdio: ["pipe", "pipe", "ignore"] });
  const waiting = new Map();
  let next = 1;
  createInterface({ input: child.stdout }).on("line", (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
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
    send(cmd, args = {}) {
      const id = next++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        child.stdin.write(`${JSON.stringify({ id, cmd, args, window: "panel" })}\n`);
      });
    },
    async close() {
      child.stdin.end();
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      rmSync(home, { recursive: true, force: true });
    },
  };
}
