// Pure rules of attachment chips, shared by Ask and Mail: which files each may carry, how many, and when a
// question may be sent.

export type AttachKind = "ask" | "mail";
export type ChipState = "reading" | "uploading" | "ready" | "refused" | "failed";

export interface Chip {
  key: string;
  id?: string;
  name: string;
  mime: string;
  size: number;
  preview?: string;
  state: ChipState;
  error?: string;
  file?: File;
}

export const MAX_CHIPS = 10;
export const MiB = 1024 * 1024;
export const ASK_LIMIT = 20 * MiB;
export const MAIL_LIMIT = 25 * MiB;

export const ASK_TYPES = [
  "application/pdf",
  "text/plain",
  "text/csv",
  "text/html",
  "application/json",
  "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
  "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  "application/vnd.ms-excel",
  "application/msword",
  "image/jpeg",
  "image/png",
  "image/gif",
  "image/webp",
  "image/heic",
  "image/heif",
];

// A file picker or a drop may leave the type empty; the extension then stands in for it.
const EXT_TYPES: Record<string, string> = {
  pdf: "application/pdf",
  txt: "text/plain",
  md: "text/plain",
  csv: "text/csv",
  html: "text/html",
  htm: "text/html",
  json: "application/json",
  xlsx: ASK_TYPES[5],
  docx: ASK_TYPES[6],
  pptx: ASK_TYPES[7],
  xls: "application/vnd.ms-excel",
  doc: "application/msword",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  png: "image/png",
  gif: "image/gif",
  webp: "image/webp",
  heic: "image/heic",
  heif: "image/heif",
};

const MAIL_BLOCKED = new Set(["exe", "bat", "cmd", "com", "pif", "scr", "vbs", "js", "jar", "app", "deb", "pkg", "dmg", "sh", "ps1", "msi"]);

export function extOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : "";
}

export function mimeOf(name: string, mime: string): string {
  const m = mime.split(";")[0].trim().toLowerCase();
  return m || EXT_TYPES[extOf(name)] || "";
}

// The refusal sentence for a file, or null when the kind may carry it. Size is checked before the file is read.
export function checkFile(kind: AttachKind, f: { name: string; mime: string; size: number }): string | null {
  const ext = extOf(f.name);
  if (kind === "ask") {
    if (!ASK_TYPES.includes(mimeOf(f.name, f.mime))) return ext ? `Ask can't read .${ext} files` : "Ask can't read this kind of files";
    if (f.size > ASK_LIMIT) return "Over 20 MB, too large for Ask";
    return null;
  }
  if (MAIL_BLOCKED.has(ext)) return "Mail can’t carry this kind of file";
  if (f.size > MAIL_LIMIT) return "Over 25 MB, too large to attach";
  return null;
}

export function freeSlots(chips: Chip[]): number {
  return Math.max(0, MAX_CHIPS - chips.filter((c) => c.state !== "refused").length);
}

export function sendBlocked(chips: Chip[]): boolean {
  return chips.some((c) => c.state === "reading" || c.state === "uploading" || c.state === "failed");
}

export function refusalText(error: string | undefined | null): string {
  const t = (error ?? "").trim().replace(/\.$/u, "");
  return t || "Couldn’t add this file";
}

// Whether a paste is the attachments' to take: files are, unless they are all images that come with HTML
// text (a copied web page), which pastes as text.
export function pasteTakesFiles(files: { type: string }[], types: string[], html: string): boolean {
  if (files.length === 0) return false;
  const allImages = files.every((f) => f.type.startsWith("image/"));
  const htmlText = types.includes("text/html") && html.replace(/<[^>]*>/gu, "").trim() !== "";
  return !(allImages && htmlText);
}

export function pasteHasFileList(types: string[], uriList: string): boolean {
  if (types.includes("Files") && types.length === 1) return true;
  return uriList
    .split(/\r?\n/u)
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith("#"))
    .some((l) => l.startsWith("file://"));
}

// Preview size: 96 px high, the width following the aspect up to 192 px.
export function previewSize(w: number, h: number): { width: number; height: number } {
  if (w <= 0 || h <= 0) return { width: 96, height: 96 };
  return { width: Math.max(1, Math.min(192, Math.round((96 * w) / h))), height: 96 };
}
