// Pure rules of the notes editor: the stored form of attachments read back, size and badge texts, the "/"
// menu's filter, and what an upload's answer or failure means.
import { errorKind } from "../../lib/errors";

export const FILE_LIMIT = 20 * 1024 * 1024;
export const INLINE_LIMIT = 2 * 1024 * 1024;
export const MIN_WIDTH = 80;

export const COLOURS: { name: string; value: string | null }[] = [
  { name: "Default", value: null },
  { name: "Red", value: "#dc2626" },
  { name: "Orange", value: "#ea580c" },
  { name: "Green", value: "#16a34a" },
  { name: "Blue", value: "#2563eb" },
  { name: "Violet", value: "#7c3aed" },
];

export function sizeText(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1_048_576).toFixed(1)} MB`;
}

export function badgeText(name: string): string {
  const dot = name.lastIndexOf(".");
  const ext = (dot >= 0 ? name.slice(dot + 1) : name).toUpperCase().slice(0, 6);
  return ext || "FILE";
}

export function readWidth(dataWidth: string | null, style: string | null): number | null {
  const n = dataWidth !== null ? parseInt(dataWidth, 10) : NaN;
  if (Number.isFinite(n) && n > 0) return Math.max(MIN_WIDTH, n);
  const m = /(?:^|;)\s*width\s*:\s*([0-9]+(?:\.[0-9]+)?)px/iu.exec(style ?? "");
  if (m) return Math.max(MIN_WIDTH, Math.round(parseFloat(m[1])));
  return null;
}

export interface AttachmentAttrs {
  kind: "image" | "file";
  src: string;
  name: string;
  size: number | null;
  type: string;
  fileId: string | null;
  attachmentId: string | null;
  width: number | null;
}

// Reads a stored attachment element; upload state is never taken from stored HTML.
export function readAttachment(el: HTMLElement): AttachmentAttrs {
  const image = el.tagName === "FIGURE";
  const named = image ? el.querySelector("figcaption")?.textContent : el.querySelector(".vory-note-file__name")?.textContent;
  const size = parseInt(el.getAttribute("data-file-size") ?? "", 10);
  return {
    kind: image ? "image" : "file",
    src: (image ? el.querySelector("img")?.getAttribute("src") : el.getAttribute("href")) ?? "",
    name: named?.trim() || el.getAttribute("data-file-name") || (image ? "image" : "file"),
    size: Number.isFinite(size) ? size : null,
    type: el.getAttribute("data-file-type") || "application/octet-stream",
    fileId: el.getAttribute("data-file-id"),
    attachmentId: el.getAttribute("data-attachment-id"),
    width: image ? readWidth(el.getAttribute("data-width"), el.getAttribute("style")) : null,
  };
}

export interface UploadAnswer {
  file_id?: unknown;
  fileId?: unknown;
  url?: unknown;
  src?: unknown;
}

export function uploadLink(answer: UploadAnswer | null | undefined, size: number): { link: string; fileId: string | null } | null {
  const a = answer ?? {};
  const id = typeof a.file_id === "string" || typeof a.file_id === "number" ? String(a.file_id) : typeof a.fileId === "string" || typeof a.fileId === "number" ? String(a.fileId) : null;
  for (const v of [a.url, a.src]) if (typeof v === "string" && v && !v.startsWith("data:")) return { link: v, fileId: id };
  if (id) return { link: `/api/v1/files/${encodeURIComponent(id)}/content`, fileId: id };
  if (typeof a.src === "string" && a.src.startsWith("data:") && size <= INLINE_LIMIT) return { link: a.src, fileId: null };
  return null;
}

export function uploadError(text: string): string {
  const t = text.toLowerCase();
  if (["not found", "unknown command", "invalid args", "missing required"].some((w) => t.includes(w))) return "Uploading isn’t available in this version of Vory";
  if (t.includes("too large")) return "That file is too large to upload";
  switch (errorKind(text)) {
    case "offline":
      return "You’re offline";
    case "signed_out":
      return "Sign in to upload";
    default:
      return "Couldn’t upload";
  }
}

// Which address a click on a file opens through the web app, if any.
export function fileOpenPath(src: string): string | null {
  if (src.startsWith("/")) return src;
  try {
    const u = new URL(src);
    if ((u.protocol === "http:" || u.protocol === "https:") && u.pathname.startsWith("/api/v1/files/")) return u.pathname + u.search;
  } catch {
    // not an address
  }
  return null;
}

export interface Block {
  id: string;
  label: string;
  hint: string;
  words: string;
}

export const BLOCKS: Block[] = [
  { id: "h1", label: "Heading 1", hint: "Big section heading", words: "h1 heading title" },
  { id: "h2", label: "Heading 2", hint: "Medium section heading", words: "h2 heading subtitle" },
  { id: "h3", label: "Heading 3", hint: "Small section heading", words: "h3 heading" },
  { id: "ul", label: "Bullet list", hint: "Simple bulleted list", words: "bullet list unordered ul" },
  { id: "ol", label: "Numbered list", hint: "Ordered list", words: "numbered list ordered ol" },
  { id: "quote", label: "Quote", hint: "Block quotation", words: "quote blockquote" },
  { id: "code", label: "Code block", hint: "Multi-line snippet", words: "code block pre" },
  { id: "hr", label: "Divider", hint: "Horizontal rule", words: "divider hr separator line" },
  { id: "image", label: "Image", hint: "Upload an image", words: "image picture photo" },
  { id: "file", label: "File", hint: "Upload any file", words: "file attachment upload pdf" },
];

export function filterBlocks(query: string): Block[] {
  const q = query.trim().toLowerCase();
  if (!q) return BLOCKS;
  return BLOCKS.filter((b) => b.label.toLowerCase().includes(q) || b.words.includes(q));
}

export function skipMessage(name: string, reason: "size" | "read"): string {
  return reason === "size" ? `${name || "That file"} is over 20 MB` : `Couldn’t read ${name || "that file"}`;
}

// The menu's place: below the caret, or above when less than 320 px remain; kept inside the window.
export function menuPlace(caret: { left: number; top: number; bottom: number }, win: { width: number; height: number }): { left: number; top: number | null; bottom: number | null; maxHeight: number } {
  const left = Math.min(Math.max(8, caret.left), win.width - 248);
  const maxHeight = Math.min(320, win.height - 16);
  if (win.height - caret.bottom < 320) return { left, top: null, bottom: win.height - caret.top + 6, maxHeight };
  return { left, top: caret.bottom + 6, bottom: null, maxHeight };
}
