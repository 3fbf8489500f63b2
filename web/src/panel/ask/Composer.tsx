// The question composer: used by Ask itself and, unchanged, by every view that hands a question over.
import { ArrowUp, Check, Plus, Square, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { Mark } from "../../kit/Mark";
import { errorText } from "../../lib/errors";
import { useGo } from "../nav";
import { ASK_TYPES, sendBlocked, type Chip } from "./attachRules";
import { addFiles, addRecord, type ChipHost } from "./attachments";
import { AttachTarget, Chips } from "./Chips";
import { handToAsk } from "./handover";
import type { Suggestion } from "./prompts";
import { contextChipWord, placeholder as placeholderFor, type AskContext, type WindowContext } from "./rules";
import { report, reportAs } from "../../lib/report";
import * as ask from "./client";

const MAX_HEIGHT = 132;
const SCREEN_PERMISSION = "screen recording";

let capabilities: Promise<{ screenshot: boolean; video: boolean }> | null = null;

// Asked once per page; a failure means neither is possible.
export function captureCapabilities(): Promise<{ screenshot: boolean; video: boolean }> {
  capabilities ??= ask.captureCapabilities().then(
    (c) => ({ screenshot: c?.screenshot === true, video: c?.video === true }),
    reportAs("capture_capabilities", { screenshot: false, video: false }),
  );
  return capabilities;
}

export interface MenuApps {
  apps: { key: string; name: string; domain: string }[];
}

export interface ComposerProps {
  text: string;
  onText: (t: string) => void;
  context: AskContext | null;
  onClearContext?: () => void;
  placeholder?: string;
  inThread?: boolean;
  chips: Chip[];
  host: ChipHost;
  streaming?: boolean;
  onSubmit: () => void;
  onStop?: () => void;
  windowSuggestions?: Suggestion[];
  onSuggestion?: (s: Suggestion) => void;
  windowCtx?: WindowContext | null;
  includeWindow?: boolean | null;
  onToggleWindow?: (include: boolean) => void;
  orgKnowledge?: boolean;
  onToggleOrg?: (on: boolean) => void;
  apps?: MenuApps["apps"];
  onConnectApp?: () => void;
  focusKey?: number;
  // A new value selects the whole text (a question put back after a failure).
  selectKey?: number;
}

export function Composer(p: ComposerProps) {
  const area = useRef<HTMLTextAreaElement>(null);
  const [focused, setFocused] = useState(false);
  const [pick, setPick] = useState(0);
  const [listClosed, setListClosed] = useState(false);
  const [menu, setMenu] = useState(false);
  const blocked = sendBlocked(p.chips);
  const empty = p.text.trim() === "";
  const showStop = !!p.streaming && empty && !!p.onStop;
  const list = focused && empty && !listClosed ? (p.windowSuggestions ?? []).slice(0, 3) : [];

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    // An empty field is one row high on its own; measuring it would lay out the whole panel once more as the
    // view opens.
    if (p.text === "") {
      el.style.height = "";
      return;
    }
    el.style.height = "auto";
    el.style.height = `${Math.min(MAX_HEIGHT, el.scrollHeight)}px`;
  }, [p.text]);
  useEffect(() => {
    if (p.focusKey) area.current?.focus();
  }, [p.focusKey]);
  useEffect(() => {
    const el = area.current;
    if (!p.selectKey || !el) return;
    el.focus();
    el.select();
  }, [p.selectKey]);

  const submit = () => {
    if (empty || blocked || p.streaming) return;
    p.onSubmit();
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (list.length) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        setPick((i) => (i + (e.key === "ArrowDown" ? 1 : list.length - 1)) % list.length);
        return;
      }
      if (e.key === "Enter" && !e.shiftKey) {
        e.preventDefault();
        p.onSuggestion?.(list[Math.min(pick, list.length - 1)]);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        setListClosed(true);
        return;
      }
    }
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      submit();
    } else if (e.key === "Escape" && p.text) {
      e.preventDefault();
      p.onText("");
    }
  };

  return (
    <AttachTarget host={p.host} className="relative rounded-md border border-border bg-background">
      {p.context && (p.context.title || p.context.id) && (
        <div className="flex items-center gap-1.5 px-2.5 pt-2 text-[12px]">
          <span className="font-medium text-muted-foreground">{contextChipWord(p.context)}</span>
          <span className="min-w-0 flex-1 truncate">{String(p.context.title ?? p.context.id ?? "")}</span>
          {p.onClearContext && (
            <button type="button" aria-label="Ask without this context" title="Ask without this context" onClick={p.onClearContext} className="text-muted-foreground hover:text-foreground">
              <X size={12} aria-hidden />
            </button>
          )}
        </div>
      )}
      <Chips host={p.host} chips={p.chips} />
      <div className="flex items-end gap-1 p-1.5">
        <AddMenu open={menu} setOpen={setMenu} {...p} />
        <textarea
          ref={area}
          rows={1}
          value={p.text}
          aria-label="Question"
          placeholder={p.placeholder ?? placeholderFor(p.context, !!p.inThread)}
          onChange={(e) => {
            setListClosed(false);
            p.onText(e.target.value);
          }}
          onKeyDown={onKey}
          onFocus={() => {
            setFocused(true);
            setListClosed(false);
          }}
          onBlur={() => setFocused(false)}
          className="max-h-[132px] min-h-8 flex-1 resize-none bg-transparent px-1.5 py-1.5 text-[14px] outline-none placeholder:text-muted-foreground"
        />
        {showStop ? (
          <button type="button" aria-label="Stop answering" title="Stop answering" onClick={p.onStop} className="inline-flex h-8 w-8 items-center justify-center rounded-sm bg-primary text-primary-foreground">
            <Square size={12} aria-hidden />
          </button>
        ) : (
          <button type="button" aria-label="Send" title="Send" disabled={empty || blocked || !!p.streaming} onClick={submit} className="inline-flex h-8 w-8 items-center justify-center rounded-sm bg-primary text-primary-foreground disabled:opacity-40">
            <ArrowUp size={15} aria-hidden />
          </button>
        )}
      </div>
      {list.length > 0 && (
        <ul role="listbox" aria-label="Suggestions" className="border-t border-border p-1">
          {list.map((s, i) => (
            <li
              key={s.label}
              role="option"
              aria-selected={i === pick}
              onMouseDown={(e) => {
                e.preventDefault();
                p.onSuggestion?.(s);
              }}
              className={`cursor-pointer rounded-sm px-2 py-1.5 text-[13px] ${i === pick ? "bg-secondary" : ""}`}
            >
              {s.label}
            </li>
          ))}
        </ul>
      )}
    </AttachTarget>
  );
}

function AddMenu(p: ComposerProps & { open: boolean; setOpen: (o: boolean) => void }) {
  const root = useRef<HTMLDivElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const [shot, setShot] = useState<boolean>(false);
  const [shotError, setShotError] = useState<string | null>(null);
  const [index, setIndex] = useState(0);
  useEffect(() => {
    void captureCapabilities().then((c) => setShot(c.screenshot));
  }, []);
  useEffect(() => {
    if (!p.open) return;
    const outside = (e: MouseEvent) => !root.current?.contains(e.target as Node) && p.setOpen(false);
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [p.open, p]);

  const takeShot = async () => {
    p.setOpen(false);
    setShotError(null);
    try {
      const rec = await ask.takeScreenshot();
      addRecord(p.host, rec ?? {});
    } catch (err) {
      const t = errorText(err);
      setShotError(t === "Vory couldn’t do that. Try again." ? "Couldn’t take the screenshot." : t);
    }
  };

  const items: { label: string; node: ReactNode; run: () => void }[] = [];
  if (shot) items.push({ label: "Take screenshot", node: "Take screenshot", run: () => void takeShot() });
  if (p.windowCtx && p.includeWindow !== null && p.includeWindow !== undefined && p.onToggleWindow) {
    const on = p.includeWindow;
    items.push({
      label: on ? "Leave out" : "Include",
      node: (
        <span className="flex min-w-0 items-center gap-1.5" role="menuitemcheckbox" aria-checked={on}>
          {on && <Check size={13} aria-hidden />}
          <span>{on ? "Leave out" : "Include"}</span>
          <span className="truncate text-muted-foreground">
            {p.windowCtx.app}
            {p.windowCtx.title ? ` · ${p.windowCtx.title}` : ""}
          </span>
        </span>
      ),
      run: () => p.onToggleWindow!(!on),
    });
  }
  items.push({ label: "Attach files…", node: "Attach files…", run: () => picker.current?.click() });
  if (p.onToggleOrg)
    items.push({
      label: "Organization knowledge",
      node: (
        <span className="flex items-center gap-1.5">
          {p.orgKnowledge && <Check size={13} aria-hidden />}Organization knowledge
        </span>
      ),
      run: () => p.onToggleOrg!(!p.orgKnowledge),
    });
  if (p.onConnectApp) items.push({ label: "Connect an app", node: <AppsRow apps={p.apps ?? []} />, run: p.onConnectApp });

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      p.setOpen(false);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setIndex((i) => (i + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length);
    } else if (e.key === "Enter") {
      e.preventDefault();
      items[index]?.run();
    }
  };

  return (
    <div ref={root} className="relative" onKeyDown={p.open ? onKey : undefined}>
      <button type="button" aria-label="Add to question" title="Add to question" aria-expanded={p.open} onClick={() => p.setOpen(!p.open)} className="inline-flex h-8 w-8 items-center justify-center rounded-sm text-muted-foreground hover:bg-secondary hover:text-foreground">
        {p.open ? <X size={15} aria-hidden /> : <Plus size={15} aria-hidden />}
      </button>
      <input
        ref={picker}
        type="file"
        multiple
        hidden
        accept={p.host.kind === "ask" ? ASK_TYPES.join(",") : undefined}
        onChange={(e) => {
          addFiles(p.host, Array.from(e.target.files ?? []));
          e.target.value = "";
          p.setOpen(false);
        }}
      />
      {p.open && (
        <div role="menu" aria-label="Add to question" className="absolute bottom-10 left-0 z-20 w-64 rounded-md border border-border bg-card p-1 shadow-lg">
          {items.map((it, i) => (
            <button key={it.label} type="button" role="menuitem" autoFocus={i === 0} onClick={it.run} onMouseEnter={() => setIndex(i)} className={`flex w-full items-center gap-1.5 rounded-sm px-2 py-1.5 text-left text-[13px] ${i === index ? "bg-secondary" : ""}`}>
              {it.node}
            </button>
          ))}
        </div>
      )}
      {shotError && (
        <div role="alert" className="absolute bottom-10 left-0 z-20 w-64 rounded-md border border-border bg-card p-2 text-[12.5px] shadow-lg">
          <p>{shotError}</p>
          {shotError.toLowerCase().includes(SCREEN_PERMISSION) && (
            <button type="button" className="mt-1 font-medium text-primary" onClick={() => ask.openScreenRecordingSettings().catch(report("open_privacy_settings"))}>
              Open Settings
            </button>
          )}
          <button type="button" className="ml-2 mt-1 text-muted-foreground" onClick={() => setShotError(null)}>
            Dismiss
          </button>
        </div>
      )}
    </div>
  );
}

function AppsRow({ apps }: { apps: { key: string; name: string; domain: string }[] }) {
  const shown = apps.slice(0, 6);
  return (
    <span className="flex items-center gap-1">
      {shown.map((a) => (
        <Mark key={a.key} domain={a.domain} name={a.name} size={14} />
      ))}
      {apps.length > 6 && <span className="text-muted-foreground">+{apps.length - 6}</span>}
      <span className={shown.length ? "ml-1" : ""}>Connect an app</span>
    </span>
  );
}

// The composer as other views use it: its own text and attachments, handed to Ask on submit.
export function AskComposer({ context = null, placeholder, sources, suggestions }: { context?: AskContext | null; placeholder?: string; sources?: string[]; suggestions?: string[] }) {
  const go = useGo();
  const [text, setText] = useState("");
  const [chips, setChips] = useState<Chip[]>([]);
  const chipsRef = useRef(chips);
  chipsRef.current = chips;
  const host = useMemo<ChipHost>(
    () => ({
      kind: "ask",
      get: () => chipsRef.current,
      update: (fn) => {
        chipsRef.current = fn(chipsRef.current);
        setChips(chipsRef.current);
      },
    }),
    [],
  );
  const submit = () => {
    const attachments = chips.filter((c) => c.state === "ready" && c.id).map((c) => ({ id: c.id!, name: c.name, mime: c.mime, size: c.size, preview: c.preview }));
    handToAsk(go, { draft: text.trim(), context, send: true, sources, attachments, suggestions });
  };
  return <Composer text={text} onText={setText} context={context} placeholder={placeholder} chips={chips} host={host} onSubmit={submit} />;
}
