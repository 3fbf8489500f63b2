// The notes editor: rich text with attachments, a "/" block menu and a selection toolbar. Its value is
// the note's HTML without attachments that are still uploading or failed.
import { Extension, type Editor as CoreEditor, type Range } from "@tiptap/core";
import Color from "@tiptap/extension-color";
import FileHandler from "@tiptap/extension-file-handler";
import Link from "@tiptap/extension-link";
import Placeholder from "@tiptap/extension-placeholder";
import { TextStyle } from "@tiptap/extension-text-style";
import { Markdown } from "@tiptap/markdown";
import { EditorContent, useEditor } from "@tiptap/react";
import { BubbleMenu } from "@tiptap/react/menus";
import StarterKit from "@tiptap/starter-kit";
import Suggestion, { type SuggestionProps } from "@tiptap/suggestion";
import { Bold, Code, Italic, Link as LinkIcon, List, ListOrdered, Strikethrough } from "lucide-react";
import { useEffect, useRef, useState, type MutableRefObject } from "react";
import { Attachment, addPending, upload } from "./attachment";
import { COLOURS, FILE_LIMIT, filterBlocks, menuPlace, skipMessage, type Block } from "./rules";

export interface EditorHandle {
  focus: () => void;
  retryUploads: () => void;
  markdown: () => string;
}

export interface EditorProps {
  value: string;
  onChange: (html: string) => void;
  onBlur?: () => void;
  onUploads?: (counts: { uploading: number; failed: number }) => void;
  handle?: MutableRefObject<EditorHandle | null>;
  placeholder?: string;
  label?: string;
  autoFocus?: boolean;
  className?: string;
}

const MESSAGE_MS = 6000;
// Serialising a long note on every key costs more than a frame allows; the value is reported once typing
// pauses this long, and at once on blur and when the editor goes.
const REPORT_MS = 120;

// The value: empty for an empty document, else the HTML without pending attachments.
export function editorValue(editor: CoreEditor): string {
  if (editor.isEmpty) return "";
  const html = editor.getHTML();
  if (!html.includes("data-upload")) return html;
  const box = document.createElement("div");
  box.innerHTML = html;
  box.querySelectorAll("[data-upload]").forEach((el) => el.remove());
  return box.innerHTML;
}

function uploadCounts(editor: CoreEditor): { uploading: number; failed: number } {
  let uploading = 0;
  let failed = 0;
  editor.state.doc.descendants((n) => {
    if (n.type.name === "attachment") {
      if (n.attrs.upload === "uploading") uploading += 1;
      else if (n.attrs.upload === "failed") failed += 1;
    }
    // Attachments are blocks: the text inside paragraphs and headings never holds one, and walking it on
    // every key of a long note costs most of this count.
    return !n.isTextblock;
  });
  return { uploading, failed };
}

function readFile(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

async function insertFiles(editor: CoreEditor, files: File[], at: number | null, say: (m: string) => void): Promise<void> {
  let pos = at;
  for (const file of files) {
    if (file.size > FILE_LIMIT) {
      say(skipMessage(file.name, "size"));
      continue;
    }
    let dataUrl: string;
    try {
      dataUrl = await readFile(file);
    } catch {
      say(skipMessage(file.name, "read"));
      continue;
    }
    if (editor.isDestroyed) return;
    const uploadId = addPending(file, dataUrl);
    const type = file.type || "application/octet-stream";
    const node = { type: "attachment", attrs: { kind: type.startsWith("image/") ? "image" : "file", src: dataUrl, name: file.name || "image", size: file.size, type, upload: "uploading", uploadId } };
    const content = [node, { type: "paragraph" }];
    const chain = editor.chain();
    if (pos !== null && pos >= 0 && pos <= editor.state.doc.content.size) chain.insertContentAt(pos, content).run();
    else chain.focus().insertContent(content).run();
    pos = null;
    void upload(editor, uploadId);
  }
}

function runBlock(editor: CoreEditor, b: Block, pick: (accept: string) => void): void {
  const c = editor.chain().focus();
  switch (b.id) {
    case "h1":
    case "h2":
    case "h3":
      c.toggleHeading({ level: Number(b.id[1]) as 1 | 2 | 3 }).run();
      break;
    case "ul":
      c.toggleBulletList().run();
      break;
    case "ol":
      c.toggleOrderedList().run();
      break;
    case "quote":
      c.toggleBlockquote().run();
      break;
    case "code":
      c.toggleCodeBlock().run();
      break;
    case "hr":
      c.setHorizontalRule().run();
      break;
    case "image":
      pick("image/*");
      break;
    case "file":
      pick("");
      break;
  }
}

interface SlashState {
  items: Block[];
  index: number;
  rect: DOMRect | null;
  command: (b: Block) => void;
}

function slashExtension(state: MutableRefObject<(s: SlashState | null) => void>, keys: MutableRefObject<(e: KeyboardEvent) => boolean>, pick: MutableRefObject<(accept: string) => void>) {
  return Extension.create({
    name: "slashMenu",
    addProseMirrorPlugins() {
      return [
        Suggestion<Block>({
          editor: this.editor,
          char: "/",
          allow: ({ state: st, range }) => {
            const $from = st.doc.resolve(range.from);
            if ($from.parent.type.name === "codeBlock") return false;
            return !st.doc.rangeHasMark(range.from, Math.min(range.to, st.doc.content.size), st.schema.marks.code);
          },
          items: ({ query }) => filterBlocks(query),
          command: ({ editor, range, props }: { editor: CoreEditor; range: Range; props: Block }) => {
            editor.chain().focus().deleteRange(range).run();
            runBlock(editor, props, pick.current);
          },
          render: () => {
            const show = (p: SuggestionProps<Block>) => state.current({ items: p.items, index: 0, rect: p.clientRect?.() ?? null, command: (b) => p.command(b) });
            return {
              onStart: show,
              onUpdate: show,
              onKeyDown: ({ event }) => keys.current(event),
              onExit: () => state.current(null),
            };
          },
        }),
      ];
    },
  });
}

export default function NotesEditor({ value, onChange, onBlur, onUploads, handle, placeholder = "Write something…", label = "My notes", autoFocus, className = "" }: EditorProps) {
  const [message, setMessage] = useState<string | null>(null);
  const messageTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const say = (m: string) => {
    setMessage(m);
    if (messageTimer.current) clearTimeout(messageTimer.current);
    messageTimer.current = setTimeout(() => setMessage(null), MESSAGE_MS);
  };
  const sayRef = useRef(say);
  sayRef.current = say;
  const last = useRef({ value, uploading: 0, failed: 0 });
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const onUploadsRef = useRef(onUploads);
  onUploadsRef.current = onUploads;
  const [slash, setSlash] = useState<SlashState | null>(null);
  const slashRef = useRef(slash);
  slashRef.current = slash;
  const slashSet = useRef<(s: SlashState | null) => void>(setSlash);
  const slashKeys = useRef<(e: KeyboardEvent) => boolean>(() => false);
  const picker = useRef<HTMLInputElement>(null);
  const pick = useRef<(accept: string) => void>((accept) => {
    if (!picker.current) return;
    picker.current.accept = accept;
    picker.current.click();
  });
  const [linkEdit, setLinkEdit] = useState<string | null>(null);
  const reportTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const report = useRef((ed: CoreEditor) => {
    if (reportTimer.current) clearTimeout(reportTimer.current);
    reportTimer.current = null;
    if (ed.isDestroyed) return;
    const v = editorValue(ed);
    if (v !== last.current.value) {
      last.current.value = v;
      onChangeRef.current(v);
    }
  });

  const editor = useEditor({
    extensions: [
      StarterKit.configure({ heading: { levels: [1, 2, 3] }, link: false }),
      Link.configure({ openOnClick: false, autolink: true, defaultProtocol: "https", protocols: ["http", "https", "mailto"] }),
      Placeholder.configure({ placeholder }),
      TextStyle,
      Color,
      Markdown,
      Attachment,
      FileHandler.configure({
        onPaste: (ed, files) => void insertFiles(ed, files, null, sayRef.current),
        onDrop: (ed, files, pos) => void insertFiles(ed, files, pos, sayRef.current),
      }),
      slashExtension(slashSet, slashKeys, pick),
    ],
    content: value,
    autofocus: autoFocus ? "end" : false,
    editorProps: { attributes: { role: "textbox", "aria-multiline": "true", "aria-label": label, class: "ProseMirror min-h-24 outline-none" } },
    onUpdate: ({ editor: ed }) => {
      const counts = uploadCounts(ed);
      if (counts.uploading !== last.current.uploading || counts.failed !== last.current.failed) {
        last.current = { ...last.current, ...counts };
        onUploadsRef.current?.(counts);
      }
      if (!reportTimer.current) reportTimer.current = setTimeout(() => report.current(ed), REPORT_MS);
    },
    onBlur: ({ editor: ed }) => {
      report.current(ed as CoreEditor);
      onBlur?.();
    },
  });
  useEffect(
    () => () => {
      if (editor && !editor.isDestroyed) report.current(editor);
    },
    [editor],
  );

  slashKeys.current = (e: KeyboardEvent) => {
    const s = slashRef.current;
    if (!s) return false;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      const n = s.items.length || 1;
      setSlash({ ...s, index: (s.index + (e.key === "ArrowDown" ? 1 : n - 1)) % n });
      return true;
    }
    if (e.key === "Enter" || e.key === "Tab") {
      const b = s.items[s.index];
      if (b) s.command(b);
      return true;
    }
    if (e.key === "Escape") {
      // The menu's Escape only: the page around the editor must not also take it as "go back".
      e.stopPropagation();
      setSlash(null);
      return true;
    }
    return false;
  };

  // A value from outside replaces the content only while the user is not typing in it.
  useEffect(() => {
    if (!editor || editor.isFocused || value === last.current.value) return;
    last.current.value = value;
    editor.commands.setContent(value, { emitUpdate: false });
  }, [editor, value]);

  useEffect(() => {
    if (!handle) return;
    handle.current = {
      focus: () => editor?.commands.focus("end"),
      retryUploads: () => {
        if (!editor) return;
        editor.state.doc.descendants((n) => {
          if (n.type.name === "attachment" && n.attrs.upload === "failed" && n.attrs.uploadId) void upload(editor, n.attrs.uploadId);
          return true;
        });
      },
      markdown: () => (editor && !editor.isEmpty ? editor.getMarkdown() : ""),
    };
  }, [editor, handle]);

  const place = slash?.rect ? menuPlace({ left: slash.rect.left, top: slash.rect.top, bottom: slash.rect.bottom }, { width: window.innerWidth, height: window.innerHeight }) : null;

  const applyLink = (href: string) => {
    if (!editor) return;
    const t = href.trim();
    const c = editor.chain().focus().extendMarkRange("link");
    if (!t || t === "https://") c.unsetLink().run();
    else c.setLink({ href: t }).run();
    setLinkEdit(null);
  };

  return (
    <div className={`relative ${className}`} data-editor>
      {editor && (
        <BubbleMenu
          editor={editor}
          shouldShow={({ editor: ed, state }) => !state.selection.empty && !ed.isActive("attachment") && !ed.isActive("codeBlock")}
          className="flex items-center gap-0.5 rounded-md border border-border bg-card p-1 shadow-lg"
        >
          {linkEdit !== null ? (
            <input
              aria-label="Link URL"
              autoFocus
              defaultValue={linkEdit}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  applyLink(e.currentTarget.value);
                } else if (e.key === "Escape") {
                  e.preventDefault();
                  setLinkEdit(null);
                }
              }}
              onBlur={() => setLinkEdit(null)}
              className="h-7 w-56 rounded-sm border border-border bg-background px-2 text-[12.5px]"
            />
          ) : (
            <>
              {(
                [
                  ["Bold", "bold", <Bold size={13} />, () => editor.chain().focus().toggleBold().run()],
                  ["Italic", "italic", <Italic size={13} />, () => editor.chain().focus().toggleItalic().run()],
                  ["Strikethrough", "strike", <Strikethrough size={13} />, () => editor.chain().focus().toggleStrike().run()],
                  ["Code", "code", <Code size={13} />, () => editor.chain().focus().toggleCode().run()],
                  ["Link", "link", <LinkIcon size={13} />, () => setLinkEdit(String(editor.getAttributes("link").href ?? "https://"))],
                  ["Bulleted list", "bulletList", <List size={13} />, () => editor.chain().focus().toggleBulletList().run()],
                  ["Numbered list", "orderedList", <ListOrdered size={13} />, () => editor.chain().focus().toggleOrderedList().run()],
                ] as const
              ).map(([name, mark, icon, run]) => (
                <button key={name} type="button" aria-label={name} title={name} aria-pressed={editor.isActive(mark)} onClick={run} className={`inline-flex h-7 w-7 items-center justify-center rounded-sm ${editor.isActive(mark) ? "bg-accent" : "hover:bg-secondary"}`}>
                  {icon}
                </button>
              ))}
              {COLOURS.map((c) => (
                <button
                  key={c.name}
                  type="button"
                  aria-label={`${c.name} text`}
                  title={`${c.name} text`}
                  onClick={() => (c.value ? editor.chain().focus().setColor(c.value).run() : editor.chain().focus().unsetColor().run())}
                  className="mx-0.5 h-4 w-4 rounded-full border border-border"
                  style={{ background: c.value ?? "var(--color-foreground, currentColor)" }}
                />
              ))}
            </>
          )}
        </BubbleMenu>
      )}
      <EditorContent editor={editor} />
      <input
        ref={picker}
        type="file"
        multiple
        hidden
        onChange={(e) => {
          if (editor) void insertFiles(editor, Array.from(e.target.files ?? []), null, say);
          e.target.value = "";
        }}
      />
      {slash && place && (
        <ul
          role="listbox"
          aria-label="Blocks"
          className="fixed z-30 w-[240px] overflow-y-auto rounded-md border border-border bg-card p-1 shadow-lg"
          style={{ left: place.left, top: place.top ?? undefined, bottom: place.bottom ?? undefined, maxHeight: place.maxHeight }}
        >
          {slash.items.length === 0 ? (
            <li className="px-2 py-1.5 text-[13px] text-muted-foreground">No matches</li>
          ) : (
            slash.items.map((b, i) => (
              <li
                key={b.id}
                role="option"
                aria-selected={i === slash.index}
                onMouseDown={(e) => {
                  e.preventDefault();
                  slash.command(b);
                }}
                className={`cursor-pointer rounded-sm px-2 py-1 ${i === slash.index ? "bg-secondary" : ""}`}
              >
                <span className="block text-[13px]">{b.label}</span>
                <span className="block text-[11.5px] text-muted-foreground">{b.hint}</span>
              </li>
            ))
          )}
        </ul>
      )}
      {message && (
        <p role="status" className="mt-1 text-[12.5px] text-destructive">
          {message}
        </p>
      )}
    </div>
  );
}


