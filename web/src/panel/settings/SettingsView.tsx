// The Settings view: the list of sections beside (or, when narrow, instead of) the open section.
import { ChevronLeft } from "lucide-react";
import { useEffect, useState } from "react";
import { Button, Skeleton } from "../../kit/Button";
import { ErrorBlock } from "../Blocks";
import type { ViewProps } from "../viewKit";
import { stepSection, visibleSections } from "./rules";
import { PrefSwitch } from "./controls";
import { usePrefsView, type PrefsCtx } from "./prefsView";
import { Account } from "./Account";
import { Shortcuts } from "./Shortcuts";
import { Dictation } from "./Dictation";
import { Dictionary } from "./Dictionary";
import { Speech } from "./Speech";
import { Meetings } from "./Meetings";
import { Clipboard } from "./Clipboard";
import { History } from "./History";
import { Connections } from "./Connections";
import { Updates } from "./Updates";

export function SettingsView({ target, snapshot, go }: ViewProps) {
  const ctx = usePrefsView();
  const sections = visibleSections(ctx.view?.screen_context === true);
  const wanted = typeof target?.section === "string" && sections.some((s) => s.id === target.section) ? (target.section as string) : null;
  const [open, setOpen] = useState<string | null>(wanted);
  const [wide, setWide] = useState(() => typeof window === "undefined" || window.innerWidth >= 640);
  useEffect(() => {
    const on = () => setWide(window.innerWidth >= 640);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  const current = open ?? (wide ? "account" : null);
  const def = sections.find((s) => s.id === current) ?? null;

  const onListKey = (e: React.KeyboardEvent) => {
    const next = stepSection(sections, current ?? sections[0].id, e.key);
    if (!next) return;
    e.preventDefault();
    e.stopPropagation();
    const el = document.querySelector<HTMLElement>(`[data-section="${next}"]`);
    el?.focus();
    if (wide) setOpen(next);
  };

  const body = !def ? null : def.prefs && ctx.loadError ? (
    <ErrorBlock error={ctx.loadError} title="Settings did not load" onRetry={ctx.reload} />
  ) : def.prefs && !ctx.prefs ? (
    <Skeleton rows={4} className="p-4" />
  ) : (
    <SectionBody id={def.id} ctx={ctx} snapshot={snapshot} go={go} />
  );

  return (
    <div className="flex h-full" data-view="settings">
      {(wide || !def) && (
        <nav aria-label="Settings sections" className={`${wide ? "w-44 border-r" : "w-full"} shrink-0 overflow-y-auto border-border py-2`} onKeyDown={onListKey}>
          {sections.map((s) => (
            <button key={s.id} type="button" data-section={s.id} aria-current={current === s.id ? "page" : undefined} onClick={() => setOpen(s.id)} className={`block w-full px-4 py-1.5 text-left text-[13px] ${current === s.id ? "bg-accent font-medium text-accent-foreground" : "hover:bg-secondary"}`}>
              {s.label}
            </button>
          ))}
        </nav>
      )}
      {def && (
        <div
          className="min-w-0 flex-1 overflow-y-auto px-5 py-3"
          role="region"
          aria-label={def.label}
          onKeyDown={(e) => {
            if (e.key === "Escape" && !wide) {
              e.preventDefault();
              setOpen(null);
            }
          }}
        >
          {!wide && (
            <Button size="sm" variant="ghost" icon={<ChevronLeft size={14} />} onClick={() => setOpen(null)}>
              Back
            </Button>
          )}
          <h2 className="pb-2 text-[15px] font-semibold">{def.label}</h2>
          {ctx.error && (
            <div role="alert" className="mb-2 flex items-center gap-2 rounded-sm border border-destructive px-3 py-2 text-[12.5px] text-destructive">
              <span className="flex-1">{ctx.error}</span>
              <Button size="sm" variant="plain" onClick={ctx.dismiss}>
                Dismiss
              </Button>
            </div>
          )}
          {body}
        </div>
      )}
    </div>
  );
}

function SectionBody({ id, ctx, snapshot, go }: { id: string; ctx: PrefsCtx; snapshot: ViewProps["snapshot"]; go: ViewProps["go"] }) {
  switch (id) {
    case "account":
      return <Account snapshot={snapshot} />;
    case "shortcuts":
      return <Shortcuts ctx={ctx} snapshot={snapshot} />;
    case "dictation":
      return <Dictation ctx={ctx} snapshot={snapshot} go={go} />;
    case "dictionary":
      return <Dictionary />;
    case "speech":
      return <Speech ctx={ctx} />;
    case "meetings":
      return <Meetings ctx={ctx} />;
    case "ask":
      return <PrefSwitch ctx={ctx} name="ask_sees_screen" label="Let Ask see the window behind it" />;
    case "clipboard":
      return <Clipboard ctx={ctx} />;
    case "history":
      return <History ctx={ctx} snapshot={snapshot} go={go} />;
    case "connections":
      return <Connections snapshot={snapshot} />;
    case "updates":
      return <Updates ctx={ctx} snapshot={snapshot} />;
    default:
      return null;
  }
}
