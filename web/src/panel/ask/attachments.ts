// Attachment chips at work: reading local files, the native intake commands, uploads, removal and retry.
// Ask and Mail each own a list of chips and hand this module a way to read and change it.
import { invoke } from "../../lib/ipc";
import { errorText } from "../../lib/errors";
import { checkFile, freeSlots, mimeOf, previewSize, refusalText, type AttachKind, type Chip } from "./attachRules";
import { report, reportAs } from "../../lib/report";

export interface ChipHost {
  kind: AttachKind;
  get(): Chip[];
  update(fn: (chips: Chip[]) => Chip[]): void;
}

interface NativeRecord {
  id?: string;
  name?: string;
  mime?: string;
  size?: number;
  preview?: string;
  error?: string;
}

let keyCounter = 0;
const newKey = () => `chip-${++keyCounter}`;

function patch(host: ChipHost, key: string, p: Partial<Chip>): void {
  host.update((chips) => chips.map((c) => (c.key === key ? { ...c, ...p } : c)));
}

function forget(ids: (string | undefined)[]): void {
  const list = ids.filter((id): id is string => !!id && id.startsWith("att-"));
  if (list.length) invoke("attach_forget", { ids: list }).catch(report("attach_forget"));
}

function readDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error("Couldn’t read the file"));
    r.readAsDataURL(file);
  });
}

async function imagePreview(dataUrl: string): Promise<string | undefined> {
  try {
    const img = new Image();
    img.src = dataUrl;
    await img.decode();
    const { width, height } = previewSize(img.naturalWidth, img.naturalHeight);
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext("2d");
    if (!ctx) return undefined;
    // cover: scale to fill, crop the overflow around the centre
    const scale = Math.max(width / img.naturalWidth, height / img.naturalHeight);
    const w = img.naturalWidth * scale;
    const h = img.naturalHeight * scale;
    ctx.drawImage(img, (width - w) / 2, (height - h) / 2, w, h);
    return canvas.toDataURL("image/jpeg", 0.72);
  } catch (err) {
    return reportAs("image preview", undefined)(err);
  }
}

// After a record is in the list: Ask uploads it, Mail can send it as it is.
async function settle(host: ChipHost, key: string, id: string): Promise<void> {
  if (host.kind === "mail") {
    patch(host, key, { state: "ready" });
    return;
  }
  patch(host, key, { state: "uploading", error: undefined });
  try {
    await invoke("attach_upload", { id });
    patch(host, key, { state: "ready" });
  } catch (err) {
    patch(host, key, { state: "failed", error: refusalText(errorText(err)) });
  }
}

function accept(host: ChipHost, key: string, rec: NativeRecord): void {
  const refusal = checkFile(host.kind, { name: rec.name ?? "", mime: rec.mime ?? "", size: rec.size ?? 0 });
  if (!rec.id || refusal) {
    patch(host, key, { state: "refused", error: refusal ?? refusalText(rec.error), id: undefined });
    if (rec.id) forget([rec.id]);
    return;
  }
  patch(host, key, { id: rec.id, name: rec.name ?? "", mime: rec.mime ?? "", size: rec.size ?? 0, preview: rec.preview, state: "reading", file: undefined });
  void settle(host, key, rec.id);
}

async function readLocal(host: ChipHost, key: string, file: File): Promise<void> {
  try {
    const url = await readDataUrl(file);
    const mime = mimeOf(file.name, file.type) || "application/octet-stream";
    const preview = mime.startsWith("image/") ? await imagePreview(url) : undefined;
    const base64 = url.slice(url.indexOf(",") + 1);
    const rec = await invoke<NativeRecord>("attach_bytes", { name: file.name, mime, base64 });
    if (!rec?.id) {
      patch(host, key, { state: "refused", error: refusalText(rec?.error) });
      return;
    }
    accept(host, key, { ...rec, preview: rec.preview ?? preview });
  } catch (err) {
    patch(host, key, { state: "failed", error: refusalText(errorText(err)), file });
  }
}

export function addFiles(host: ChipHost, files: File[]): void {
  const free = freeSlots(host.get());
  const taken = files.slice(0, free);
  const fresh: Chip[] = taken.map((f) => {
    const mime = mimeOf(f.name, f.type);
    const refusal = checkFile(host.kind, { name: f.name, mime, size: f.size });
    return { key: newKey(), name: f.name, mime, size: f.size, state: refusal ? "refused" : "reading", error: refusal ?? undefined, file: refusal ? undefined : f };
  });
  if (!fresh.length) return;
  host.update((chips) => [...chips, ...fresh]);
  for (const c of fresh) if (c.state === "reading" && c.file) void readLocal(host, c.key, c.file);
}

// Files the native side holds: dropped from outside, or a file list on the clipboard.
export async function addNative(host: ChipHost, command: "attach_dropped" | "attach_clipboard_files"): Promise<void> {
  const free = freeSlots(host.get());
  if (free <= 0) return;
  const key = newKey();
  host.update((chips) => [...chips, { key, name: "Adding…", mime: "", size: 0, state: "reading" }]);
  try {
    const recs = await invoke<NativeRecord[]>(command);
    const list = Array.isArray(recs) ? recs.slice(0, free + 1) : [];
    const chips: Chip[] = list.map((r) => ({ key: newKey(), name: r.name ?? "", mime: r.mime ?? "", size: r.size ?? 0, state: "reading" }));
    host.update((all) => all.flatMap((c) => (c.key === key ? chips : [c])));
    list.forEach((r, i) => accept(host, chips[i].key, r));
  } catch (err) {
    patch(host, key, { name: "Files", state: "refused", error: refusalText(errorText(err)) });
  }
}

export function addRecord(host: ChipHost, rec: NativeRecord): void {
  if (freeSlots(host.get()) <= 0) {
    forget([rec.id]);
    return;
  }
  const key = newKey();
  host.update((chips) => [...chips, { key, name: rec.name ?? "", mime: rec.mime ?? "", size: rec.size ?? 0, state: "reading" }]);
  accept(host, key, rec);
}

export function removeChip(host: ChipHost, key: string): void {
  const chip = host.get().find((c) => c.key === key);
  if (!chip) return;
  host.update((chips) => chips.filter((c) => c.key !== key));
  forget([chip.id]);
}

export function retryChip(host: ChipHost, key: string): void {
  const chip = host.get().find((c) => c.key === key);
  if (!chip || chip.state !== "failed") return;
  if (chip.id) void settle(host, key, chip.id);
  else if (chip.file) {
    patch(host, key, { state: "reading", error: undefined });
    void readLocal(host, key, chip.file);
  }
}

export function forgetChips(chips: Chip[]): void {
  forget(chips.map((c) => c.id));
}
