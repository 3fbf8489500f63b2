// The attachment block of the notes: its stored HTML form, its uploads and how it shows.
import { mergeAttributes, Node, type Editor } from "@tiptap/core";
import { NodeViewWrapper, ReactNodeViewRenderer, type ReactNodeViewProps } from "@tiptap/react";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../lib/errors";
import { imageData, openWeb, uploadFile } from "./client";
import { badgeText, fileOpenPath, MIN_WIDTH, readAttachment, sizeText, uploadError, uploadLink } from "./rules";
import { report } from "../../lib/report";

interface Pending {
  file: File;
  dataUrl: string;
}

// Files waiting for (or failed in) their upload, by upload id; page-wide so a remount keeps them.
const pending = new Map<string, Pending>();
// Pictures by address: the local data URL of a fresh upload, or what image_data answered.
const pictures = new Map<string, Promise<string>>();

export function rememberPicture(url: string, dataUrl: string): void {
  pictures.set(url, Promise.resolve(dataUrl));
}

function picture(url: string): Promise<string> {
  let p = pictures.get(url);
  if (!p) {
    p = imageData(url).then((v) => {
      if (typeof v === "string" && v.startsWith("data:image/")) return v;
      throw new Error("not an image");
    });
    pictures.set(url, p);
    // eslint-disable-next-line no-restricted-syntax -- the caller gets the failure; this only forgets the promise
    p.catch(() => pictures.delete(url));
  }
  return p;
}

function findBlock(editor: Editor, uploadId: string): number | null {
  let at: number | null = null;
  editor.state.doc.descendants((node, pos) => {
    if (at !== null) return false;
    if (node.type.name === "attachment" && node.attrs.uploadId === uploadId) at = pos;
    return true;
  });
  return at;
}

function setAttrs(editor: Editor, uploadId: string, attrs: Record<string, unknown>): void {
  if (editor.isDestroyed) return;
  const pos = findBlock(editor, uploadId);
  if (pos === null) return;
  const node = editor.state.doc.nodeAt(pos);
  if (!node) return;
  editor.view.dispatch(editor.state.tr.setNodeMarkup(pos, undefined, { ...node.attrs, ...attrs }).setMeta("addToHistory", false));
}

export async function upload(editor: Editor, uploadId: string): Promise<void> {
  const p = pending.get(uploadId);
  if (!p) return;
  setAttrs(editor, uploadId, { upload: "uploading", uploadError: null });
  try {
    const answer = await uploadFile(p.file.name || "image", p.file.type || "application/octet-stream", p.dataUrl.slice(p.dataUrl.indexOf(",") + 1));
    const got = uploadLink(answer, p.file.size);
    if (!got) throw new Error("Couldn’t upload");
    rememberPicture(got.link, p.dataUrl);
    setAttrs(editor, uploadId, { src: got.link, fileId: got.fileId, upload: null, uploadId: null, uploadError: null });
    pending.delete(uploadId);
  } catch (err) {
    setAttrs(editor, uploadId, { upload: "failed", uploadError: uploadError(errorText(err)) });
  }
}

export function addPending(file: File, dataUrl: string): string {
  const id = typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(36).slice(2)}`;
  pending.set(id, { file, dataUrl });
  return id;
}

export function forgetPending(id: string | null | undefined): void {
  if (id) pending.delete(id);
}

function dataAttrs(a: Record<string, unknown>): Record<string, string> {
  const out: Record<string, string> = { "data-file-name": String(a.name ?? ""), "data-file-type": String(a.type ?? "") };
  if (a.size !== null && a.size !== undefined) out["data-file-size"] = String(a.size);
  if (a.fileId) out["data-file-id"] = String(a.fileId);
  if (a.attachmentId) out["data-attachment-id"] = String(a.attachmentId);
  if (a.upload) out["data-upload"] = String(a.upload);
  if (a.kind === "image" && a.width) out["data-width"] = String(a.width);
  return out;
}

export const Attachment = Node.create({
  name: "attachment",
  group: "block",
  atom: true,
  draggable: true,
  selectable: true,

  addAttributes() {
    // The parse rules read every attribute themselves; the per-attribute hooks stay out of the way.
    const plain = (def: unknown) => ({ default: def, parseHTML: () => null, renderHTML: () => ({}) });
    return {
      kind: plain("file"),
      src: plain(""),
      name: plain("file"),
      size: plain(null),
      type: plain("application/octet-stream"),
      fileId: plain(null),
      attachmentId: plain(null),
      width: plain(null),
      upload: plain(null),
      uploadId: plain(null),
      uploadError: plain(null),
    };
  },

  parseHTML() {
    const read = (el: HTMLElement | string) => (typeof el === "string" ? false : { ...readAttachment(el) });
    return [
      { tag: "figure.vory-note-image", priority: 1000, getAttrs: read },
      { tag: "a.vory-note-file", priority: 1000, getAttrs: read },
    ];
  },

  renderHTML({ node }) {
    const a = node.attrs;
    if (a.kind === "image") {
      const attrs: Record<string, string> = { class: "vory-note-image", contenteditable: "false", ...dataAttrs(a) };
      if (a.width) attrs.style = `width:${a.width}px;max-width:100%`;
      return ["figure", attrs, ["img", { src: a.src, alt: a.name }], ["figcaption", {}, a.name]];
    }
    const info = [a.size !== null && a.size !== undefined ? sizeText(Number(a.size)) : "", a.type].filter(Boolean).join(" · ");
    return [
      "a",
      mergeAttributes({ class: "vory-note-file", contenteditable: "false", href: a.src, download: a.name, target: "_blank", rel: "noreferrer noopener" }, dataAttrs(a)),
      ["span", { class: "vory-note-file__icon" }, badgeText(String(a.name))],
      ["span", { class: "vory-note-file__meta" }, ["span", { class: "vory-note-file__name" }, a.name], ["span", { class: "vory-note-file__info" }, info]],
    ];
  },

  addNodeView() {
    return ReactNodeViewRenderer(AttachmentView);
  },
});

function AttachmentView({ node, editor, updateAttributes, deleteNode, getPos }: ReactNodeViewProps) {
  const a = node.attrs as Record<string, string | number | null>;
  const src = String(a.src ?? "");
  const [shown, setShown] = useState<string | null>(src.startsWith("data:") ? src : null);
  const [broken, setBroken] = useState(false);
  const [dragWidth, setDragWidth] = useState<number | null>(null);
  const latest = useRef(0);

  useEffect(() => {
    if (a.kind !== "image") return;
    setBroken(false);
    if (src.startsWith("data:")) {
      setShown(src);
      return;
    }
    const mine = ++latest.current;
    picture(src).then(
      (d) => mine === latest.current && setShown(d),
      () => mine === latest.current && setBroken(true),
    );
  }, [src, a.kind]);

  const retry = () => {
    if (a.uploadId) void upload(editor, String(a.uploadId));
  };
  const remove = () => {
    forgetPending(a.uploadId as string | null);
    deleteNode();
  };

  const status = broken ? (
    <span>This image couldn’t load here</span>
  ) : a.upload === "uploading" ? (
    <span>Uploading</span>
  ) : a.upload === "failed" ? (
    <span className="text-destructive">
      {String(a.uploadError ?? "Couldn’t upload")} ·{" "}
      <button type="button" className="underline" onClick={retry}>
        Retry
      </button>{" "}
      ·{" "}
      <button type="button" className="underline" onClick={remove}>
        Remove
      </button>
    </span>
  ) : null;

  if (a.kind === "image") {
    const width = dragWidth ?? (a.width ? Number(a.width) : null);
    const startDrag = (e: React.PointerEvent) => {
      if (e.button !== 0 || !editor.isEditable) return;
      e.preventDefault();
      const box = (e.currentTarget.parentElement as HTMLElement).getBoundingClientRect().width;
      const root = editor.view.dom as HTMLElement;
      const cs = getComputedStyle(root);
      const inner = root.clientWidth - parseFloat(cs.paddingLeft || "0") - parseFloat(cs.paddingRight || "0");
      const max = inner >= MIN_WIDTH ? inner : Infinity;
      const x0 = e.clientX;
      const w0 = box;
      let w = w0;
      const move = (ev: PointerEvent) => {
        w = Math.min(max, Math.max(MIN_WIDTH, w0 + ev.clientX - x0));
        setDragWidth(w);
      };
      const end = (ev: PointerEvent) => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", end);
        window.removeEventListener("pointercancel", end);
        setDragWidth(null);
        if (ev.type === "pointerup" && Math.abs(w - w0) >= 1) updateAttributes({ width: Math.round(w) });
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", end);
      window.addEventListener("pointercancel", end);
    };
    return (
      <NodeViewWrapper as="figure" className="vory-note-image relative my-2" style={width ? { width, maxWidth: "100%" } : undefined} data-upload={a.upload ?? undefined}>
        {shown && !broken ? <img src={shown} alt={String(a.name)} className="block max-w-full rounded-sm" draggable={false} /> : <div className="h-16 rounded-sm bg-secondary" />}
        <figcaption className="text-[12px] text-muted-foreground">{String(a.name)}</figcaption>
        <button
          type="button"
          aria-label="Resize image"
          title="Drag to resize · double-click for the original size"
          onPointerDown={startDrag}
          onDoubleClick={() => updateAttributes({ width: null })}
          className="absolute right-0 bottom-5 h-4 w-4 cursor-ew-resize rounded-xs bg-border"
        />
        {status && <p className="text-[12px]">{status}</p>}
      </NodeViewWrapper>
    );
  }
  const open = () => {
    if (a.upload) return;
    const path = fileOpenPath(src);
    if (path) openWeb(path).catch(report("open_web"));
  };
  void getPos;
  const info = [a.size !== null && a.size !== undefined ? sizeText(Number(a.size)) : "", String(a.type ?? "")].filter(Boolean).join(" · ");
  return (
    <NodeViewWrapper className="my-2" data-upload={a.upload ?? undefined}>
      <button type="button" onClick={open} className="vory-note-file flex w-full max-w-sm items-center gap-2 rounded-md border border-border p-2 text-left">
        <span className="vory-note-file__icon rounded-xs bg-secondary px-1.5 py-1 text-[11px] font-semibold">{badgeText(String(a.name))}</span>
        <span className="vory-note-file__meta flex min-w-0 flex-col">
          <span className="vory-note-file__name truncate text-[13px] font-medium">{String(a.name)}</span>
          <span className="vory-note-file__info text-[12px] text-muted-foreground">{info}</span>
        </span>
      </button>
      {status && <p className="text-[12px]">{status}</p>}
    </NodeViewWrapper>
  );
}
