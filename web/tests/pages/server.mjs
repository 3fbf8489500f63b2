// Serves the built pages the way the shell serves its asset table: the same lookup fallbacks, content
// types, and the content security policy with the scripts' hashes and a fresh style nonce per response.
import { createHash, randomBytes } from "node:crypto";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join, relative, sep } from "node:path";

export const BASE_POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:; media-src 'self' blob:; connect-src ipc: http://ipc.localhost";
export const STYLE_NONCE_TOKEN = "__VORY_STYLE_NONCE__";
export const SCRIPT_NONCE_TOKEN = "__VORY_SCRIPT_NONCE__";

const TYPES = { ".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".svg": "image/svg+xml", ".json": "application/json", ".woff2": "font/woff2", ".ttf": "application/font-sfnt" };

function walk(dir, root = dir, out = new Map()) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, root, out);
    else out.set("/" + relative(root, p).split(sep).join("/"), readFileSync(p));
  }
  return out;
}

function addSources(policy, directive, sources) {
  if (!sources.length) return policy;
  const parts = policy.split(";").map((s) => s.trim()).filter(Boolean);
  let i = parts.findIndex((p) => p.split(/\s+/)[0] === directive);
  if (i < 0) {
    parts.push(directive);
    i = parts.length - 1;
  }
  const tokens = parts[i].split(/\s+/);
  if (!tokens.includes("'self'")) tokens.push("'self'");
  tokens.push(...sources);
  parts[i] = tokens.join(" ");
  return parts.join("; ");
}

function nonce() {
  return randomBytes(8).readBigUInt64BE().toString();
}

export function startServer(dist) {
  const assets = walk(dist);
  const scriptHashes = [...assets]
    .filter(([k]) => k.endsWith(".js"))
    .map(([, v]) => `'sha256-${createHash("sha256").update(v).digest("base64")}'`)
    .sort();
  const server = createServer((req, res) => {
    let path = decodeURIComponent(req.url.split(/[?#]/)[0]);
    if (path.endsWith("/") && path !== "/") path = path.slice(0, -1);
    let key = path === "/" || path === "" ? "/index.html" : path;
    const hit = [key, `${key}.html`, `${key}/index.html`, "/index.html"].find((k) => assets.has(k));
    let body = assets.get(hit);
    const headers = { "Access-Control-Allow-Origin": req.headers.origin ?? "*" };
    const ext = (hit.endsWith(".html") && !path.includes(".") ? ".html" : (path.match(/\.[^./]+$/)?.[0] ?? "")) || ".html";
    headers["Content-Type"] = TYPES[ext] ?? "application/octet-stream";
    if (hit.endsWith(".html")) {
      let text = body.toString("utf8");
      const styleNonces = [];
      const scriptNonces = [];
      text = text.replaceAll(STYLE_NONCE_TOKEN, () => {
        const n = nonce();
        styleNonces.push(`'nonce-${n}'`);
        return n;
      });
      text = text.replaceAll(SCRIPT_NONCE_TOKEN, () => {
        const n = nonce();
        scriptNonces.push(`'nonce-${n}'`);
        return n;
      });
      let policy = addSources(BASE_POLICY, "script-src", [...scriptNonces, ...scriptHashes]);
      policy = addSources(policy, "style-src", styleNonces);
      headers["Content-Security-Policy"] = policy;
      headers["Content-Type"] = "text/html";
      body = Buffer.from(text, "utf8");
    }
    res.writeHead(200, headers);
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}
