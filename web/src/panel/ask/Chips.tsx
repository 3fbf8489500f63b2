// The chips of a question or a mail, and the attachment target that takes pasted and dropped files.
import { FileText, RotateCw, X } from "lucide-react";
import { useEffect, useRef, useState, type ClipboardEvent, type ReactNode } from "react";
import { formatSize } from "../../lib/naming";
import { pasteHasFileList, pasteTakesFiles, type Chip } from "./attachRules";
import { addFiles, addNative, removeChip, retryChip, type ChipHost } from "./attachments";

export function Chips({ host, chips }: { host: ChipHost; chips: Chip[] }) {
  if (!chips.length) return null;
  return (
    <ul className="flex flex-wrap gap-1.5 px-2 pt-2" aria-label="Attachments">
      {chips.map((c) => (
        <li key={c.key} data-chip={c.state} className={`flex max-w-[240px] items-center gap-1.5 rounded-sm border px-1.5 py-1 text-[12px] ${c.state === "refused" || c.state === "failed" ? "border-destructive/50" : "border-border"}`}>
          {c.preview && c.preview.startsWith("data:image/") ? <img src={c.preview} alt="" className="h-6 w-6 rounded-xs object-cover" /> : <FileText size={14} aria-hidden />}
          <span className="min-w-0 flex-1">
            <span className="block truncate font-medium">{c.name}</span>
            <span className="block truncate text-muted-foreground">
              {c.state === "reading" ? "Reading…" : c.state === "uploading" ? "Uploading…" : c.error ? c.error : c.size ? formatSize(c.size) : ""}
            </span>
          </span>
          {c.state === "failed" && (
            <button type="button" aria-label={`Retry ${c.name}`} onClick={() => retryChip(host, c.key)} className="text-muted-foreground hover:text-foreground">
              <RotateCw size={12} aria-hidden />
            </button>
          )}
          <button type="button" aria-label={`Remove ${c.name}`} onClick={() => removeChip(host, c.key)} className="text-muted-foreground hover:text-foreground">
            <X size={12} aria-hidden />
          </button>
        </li>
      ))}
    </ul>
  );
}

// Every mounted target registers itself; a drop goes to the topmost one under the pointer, else to the
// most recently registered visible one, and never to a rich-text editor. One listener on the window takes
// every drop, so files let go beside a target (or dragged in from outside the page, which the web view
// reports as a URI list) still reach one.
interface Registered {
  el: HTMLElement;
  host: ChipHost;
  setOver: (on: boolean) => void;
}
const registered: Registered[] = [];
const targets: HTMLElement[] = [];

const carriesFiles = (dt: DataTransfer | null) => !!dt && (dt.types.includes("Files") || dt.types.includes("text/uri-list"));

function showOver(el: HTMLElement | null): void {
  for (const r of registered) r.setOver(r.el === el);
}

function onWindowDragOver(e: globalThis.DragEvent): void {
  if (!carriesFiles(e.dataTransfer)) return;
  e.preventDefault();
  showOver(targetForDrop(e.clientX, e.clientY));
}

function onWindowDragLeave(e: globalThis.DragEvent): void {
  // Leaving the page, not just one of its elements.
  if (!e.relatedTarget) showOver(null);
}

function onWindowDrop(e: globalThis.DragEvent): void {
  showOver(null);
  if (e.defaultPrevented || !carriesFiles(e.dataTransfer)) return;
  e.preventDefault();
  const el = targetForDrop(e.clientX, e.clientY);
  const r = registered.find((x) => x.el === el);
  if (!r) return;
  const files = Array.from(e.dataTransfer!.files);
  if (files.length) addFiles(r.host, files);
  else void addNative(r.host, "attach_dropped");
}

function register(r: Registered): () => void {
  if (!registered.length) {
    window.addEventListener("dragover", onWindowDragOver);
    window.addEventListener("dragleave", onWindowDragLeave);
    window.addEventListener("drop", onWindowDrop);
  }
  registered.push(r);
  targets.push(r.el);
  return () => {
    registered.splice(registered.indexOf(r), 1);
    targets.splice(targets.indexOf(r.el), 1);
    if (!registered.length) {
      window.removeEventListener("dragover", onWindowDragOver);
      window.removeEventListener("dragleave", onWindowDragLeave);
      window.removeEventListener("drop", onWindowDrop);
    }
  };
}

export interface TargetBox {
  left: number;
  top: number;
  right: number;
  bottom: number;
  visible: boolean;
}

export function pickTarget(boxes: TargetBox[], x: number, y: number, scale: number, overEditor: boolean): number {
  if (overEditor) return -1;
  for (const [px, py] of [
    [x, y],
    [x / scale, y / scale],
  ]) {
    for (let i = boxes.length - 1; i >= 0; i--) {
      const b = boxes[i];
      if (b.visible && px >= b.left && px <= b.right && py >= b.top && py <= b.bottom) return i;
    }
  }
  for (let i = boxes.length - 1; i >= 0; i--) if (boxes[i].visible) return i;
  return -1;
}

export function targetForDrop(x: number, y: number): HTMLElement | null {
  const under = document.elementFromPoint(x, y);
  const boxes = targets.map((t) => {
    const r = t.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, visible: t.offsetParent !== null };
  });
  const i = pickTarget(boxes, x, y, window.devicePixelRatio || 1, !!under?.closest(".ProseMirror"));
  return i >= 0 ? targets[i] : null;
}

export function AttachTarget({ host, children, className = "" }: { host: ChipHost; children: ReactNode; className?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [over, setOver] = useState(false);
  const hostRef = useRef(host);
  hostRef.current = host;
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    return register({
      el,
      get host() {
        return hostRef.current;
      },
      setOver,
    });
  }, []);

  const onPaste = (e: ClipboardEvent) => {
    const dt = e.clipboardData;
    const types = Array.from(dt.types);
    const files = Array.from(dt.files);
    if (pasteTakesFiles(files, types, types.includes("text/html") ? dt.getData("text/html") : "")) {
      e.preventDefault();
      addFiles(host, files);
      return;
    }
    if (files.length === 0 && pasteHasFileList(types, types.includes("text/uri-list") ? dt.getData("text/uri-list") : "")) {
      e.preventDefault();
      void addNative(host, "attach_clipboard_files");
    }
  };
  return (
    <div ref={ref} data-attach-target data-over={over || undefined} className={`${className} ${over ? "ring-2 ring-primary/60" : ""}`} onPaste={onPaste}>
      {children}
    </div>
  );
}
