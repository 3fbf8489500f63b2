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
