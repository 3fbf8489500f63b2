// Message bodies from the mailbox are someone else's HTML: only inert markup is kept. No scripts, handlers,
// forms, frames or styles that load anything; pictures only when they are carried inline as data.
import DOMPurify from "dompurify";

const FORBID_TAGS = ["script", "style", "form", "input", "button", "select", "textarea", "iframe", "frame", "frameset", "object", "embed", "link", "meta", "base", "svg", "math", "video", "audio", "source", "track"];
const FORBID_ATTR = ["style", "srcset", "background", "poster", "action", "formaction", "ping"];

const SPACE = /[\t\n\f\r ]/;

// The markup with every event handler attribute (on…) taken out of its start tags, read as the HTML
// tokenizer reads tags. The browser checks a handler against the page's policy as soon as any parser
// meets it, sanitiser's included, and reports each one; what this pass misses the sanitiser still drops.
export function withoutHandlers(html: string): string {
  let out = "";
  let i = 0;
  while (i < html.length) {
    const lt = html.indexOf("<", i);
    if (lt < 0) return out + html.slice(i);
    out += html.slice(i, lt);
    if (html.startsWith("<!--", lt)) {
      const end = html.indexOf("-->", lt + 4);
      const stop = end < 0 ? html.length : end + 3;
      out += html.slice(lt, stop);
      i = stop;
      continue;
    }
    if (!/[a-z]/i.test(html[lt + 1] ?? "")) {
      out += "<";
      i = lt + 1;
      continue;
    }
    let j = lt + 1;
    while (j < html.length && !SPACE.test(html[j]) && html[j] !== "/" && html[j] !== ">") j++;
    out += html.slice(lt, j);
    for (;;) {
      let k = j;
      while (k < html.length && (SPACE.test(html[k]) || html[k] === "/")) k++;
      if (k >= html.length || html[k] === ">") {
        out += html.slice(j, k);
        j = k;
        break;
      }
      // An attribute's name may begin with "=" and runs to a space, "/", ">" or "=".
      let n = k + 1;
      while (n < html.length && !SPACE.test(html[n]) && !"/>=".includes(html[n])) n++;
      let end = n;
      let m = n;
      while (m < html.length && SPACE.test(html[m])) m++;
      if (html[m] === "=") {
        m++;
        while (m < html.length && SPACE.test(html[m])) m++;
        if (html[m] === '"' || html[m] === "'") {
          const close = html.indexOf(html[m], m + 1);
          end = close < 0 ? html.length : close + 1;
        } else {
          end = m;
          while (end < html.length && !SPACE.test(html[end]) && html[end] !== ">") end++;
        }
      }
      out += /^on/i.test(html.slice(k, n)) ? html.slice(j, k) : html.slice(j, end);
      j = end;
    }
    i = j;
  }
  return out;
}

export function cleanMailHtml(html: string): string | null {
  if (!/<[a-z!/][^>]*>/iu.test(html)) return null;
  html = withoutHandlers(html);
  const purify = DOMPurify(window);
  purify.addHook("afterSanitizeAttributes", (node) => {
    const el = node as Element;
    if (el.tagName === "IMG") {
      const src = el.getAttribute("src") ?? "";
      if (!/^data:image\/(png|jpe?g|gif|webp);/iu.test(src)) el.removeAttribute("src");
    }
    if (el.tagName === "A") {
      const href = el.getAttribute("href") ?? "";
      if (!/^(https?:|mailto:)/iu.test(href)) el.removeAttribute("href");
      el.removeAttribute("target");
    }
  });
  const out = purify.sanitize(html, { FORBID_TAGS, FORBID_ATTR, ALLOW_DATA_ATTR: false, USE_PROFILES: { html: true } });
  return typeof out === "string" ? out : String(out);
}

const QUOTED = ".gmail_quote, blockquote[type=cite], .yahoo_quoted, #divRplyFwdMsg, #divRplyFwdMsg ~ *";
const SIGNATURE = ".gmail_signature, [data-smartmail=gmail_signature], .moz-signature, #Signature";

// A cleaned HTML body split into what the sender wrote, their signature and the quoted earlier messages, by
// the marks the common mail programs leave on those parts. A body that would be left empty stays whole.
export function splitMailHtml(clean: string): { main: string; signature: string; quoted: string } {
  const t = document.createElement("template");
  t.innerHTML = clean;
  const take = (sel: string) => {
    const box = document.createElement("div");
    for (const el of Array.from(t.content.querySelectorAll(sel))) if (t.content.contains(el)) box.appendChild(el);
    return box.innerHTML;
  };
  const quoted = take(QUOTED);
  const signature = take(SIGNATURE);
  const main = t.innerHTML;
  if (!(t.content.textContent ?? "").trim() && !t.content.querySelector("img")) return { main: clean, signature: "", quoted: "" };
  return { main, signature, quoted };
}
