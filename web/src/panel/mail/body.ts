// Message bodies from the mailbox are someone else's HTML: only inert markup is kept. No scripts, handlers,
// forms, frames or styles that load anything; pictures only when they are carried inline as data.
import DOMPurify from "dompurify";

const FORBID_TAGS = ["script", "style", "form", "input", "button", "select", "textarea", "iframe", "frame", "frameset", "object", "embed", "link", "meta", "base", "svg", "math", "video", "audio", "source", "track"];
const FORBID_ATTR = ["style", "srcset", "background", "poster", "action", "formaction", "ping"];

export function cleanMailHtml(html: string): string | null {
  if (!/<[a-z!/][^>]*>/iu.test(html)) return null;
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
