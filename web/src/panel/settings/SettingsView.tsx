import { ChevronLeft } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Button, Skeleton } from "../../kit/Button";
import { apiRequest, kvGet, kvSet } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { invoke, useEvent, usePrefersReducedMotion } from "../../lib/ipc";
import { acceleratorLabel, dictationKeyLabel } from "../../lib/keys";
import { whenLabel } from "../../lib/naming";
import { prefsOf, type Prefs, type PrefsView } from "../../lib/prefs";
import type { UpdateStatus } from "../../lib/status";
import { ErrorBlock } from "../Blocks";
import { watchConnect } from "../ask/apps";
import { ConnectedApps, slugOf, useConnectedApps } from "./ConnectedApps";
import { DictationLanguages, MeetingLanguages, ModelRow, languageName, useModelDownload, useSpeechCatalog } from "../speech";
import { Empty, Tabs, signedIn as isSignedIn, type ViewProps } from "../viewKit";
import { HOLD_MS, captureShortcut, checkEntry, minutesLabel, parseDictionary, parseToolkits, plural, putBack, REGIONS, regionHint, regionLabel, stepSection, suggestedApps, needsMove, updateHint, updateLine, visibleSections, type CatalogApp, type DictEntry } from "./rules";

const LOCKED = "Set by your IT team";
// The maker's own mail domain, whose accounts may choose the release channel; a build setting.
const MAKER_MAIL_DOMAIN = String(import.meta.env.VITE_MAKER_MAIL_DOMAIN ?? "").toLowerCase();

interface PrefsCtx {
  view: PrefsView | null;
  prefs: Prefs | null;
  locks: Record<string, string>;
  save: (change: Partial<Prefs>) => void;
}

// One save path for every preference: merge, show at once, write the whole record, take the answer as the
// new view, and put the old one back if the write is refused.
function usePrefsView(): PrefsCtx & { error: string | null; loadError: string | null; dismiss: () => void; reload: () => void } {
  const [view, setView] = useState<PrefsView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const ref = useRef<PrefsView | null>(null);
  ref.current = view;
  const reload = useCallback(() => {
    setLoadError(null);
    invoke<PrefsView>("prefs_get").then(
      (v) => (prefsOf(v) ? setView(v) : setLoadError("Vory couldn’t do that. Try again.")),
      (err) => setLoadError(errorText(err)),
    );
  }, []);
  useEffect(reload, [reload]);
  const save = useCallback((change: Partial<Prefs>) => {
    const old = ref.current;
    const prefs = prefsOf(old);
    if (!old || !prefs) return;
    const next: PrefsView = { ...old, prefs: { ...prefs, ...change } };
    ref.current = next;
    setView(next);
    invoke<PrefsView>("prefs_set", { prefs: next.prefs }).then(
      (v) => {
        if (prefsOf(v)) {
          ref.current = v;
          setView(v);
        }
        setError(null);
      },
      (err) => {
        ref.current = old;
        setView(old);
        setError(`That change was not saved. ${errorText(err)}`);
      },
    );
  }, []);
  return { view, prefs: prefsOf(view), locks: view?.locks ?? {}, save, error, loadError, dismiss: () => setError(null), reload };
}

function Row({ label, hint, children, lock }: { label: string; hint?: string; children: ReactNode; lock?: string }) {
  return (
    <div className="flex items-start gap-3 py-2 text-[13px]" data-row>
      <div className="min-w-0 flex-1">
        <p className="font-medium">{label}</p>
        {hint && <p className="text-[12px] text-muted-foreground">{hint}</p>}
        {lock && <p className="text-[12px] text-warn">{lock}</p>}
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

function Switch({ label, checked, onChange, disabled }: { label: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <button type="button" role="switch" aria-label={label} aria-checked={checked} disabled={disabled} onClick={() => onChange(!checked)} className={`relative h-5 w-9 rounded-full transition-colors disabled:opacity-50 ${checked ? "bg-primary" : "bg-secondary border border-border"}`}>
      <span className={`absolute top-0.5 h-4 w-4 rounded-full bg-card shadow transition-all ${checked ? "left-4.5" : "left-0.5"}`} />
    </button>
  );
}

function PrefSwitch({ ctx, name, label, hint, disabled }: { ctx: PrefsCtx; name: string; label: string; hint?: string; disabled?: boolean }) {
  const lock = ctx.locks[name];
  return (
    <Row label={label} hint={hint} lock={lock ? lock || LOCKED : undefined}>
      <Switch label={label} checked={ctx.prefs?.[name] === true} disabled={disabled || lock !== undefined} onChange={(v) => ctx.save({ [name]: v })} />
    </Row>
  );
}

export function ShortcutField({ label, value, onChange, optional, disabled, emptyText = "None" }: { label: string; value: string; onChange: (v: string) => void; optional?: boolean; disabled?: boolean; emptyText?: string }) {
  const [capturing, setCapturing] = useState(false);
  return (
    <div className="flex items-center gap-1">
      <button
        type="button"
        aria-label={label}
        disabled={disabled}
        className={`h-7 min-w-24 rounded-sm border px-2 text-[12.5px] ${capturing ? "border-primary text-primary" : "border-border"}`}
        onClick={() => setCapturing(true)}
        onBlur={() => setCapturing(false)}
        onKeyDown={(e) => {
          if (!capturing) return;
          e.preventDefault();
          e.stopPropagation();
          const r = captureShortcut(e);
          if (r.kind === "cancel") setCapturing(false);
          else if (r.kind === "set") {
            setCapturing(false);
            onChange(r.value);
          }
        }}
      >
        {capturing ? "Press keys" : value ? (acceleratorLabel(value) ?? value) : emptyText}
      </button>
      {optional && value && !disabled && (
        <Button size="sm" variant="plain" onClick={() => onChange("")}>
          Clear
        </Button>
      )}
    </div>
  );
}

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
      return (
        <>
          <PrefSwitch ctx={ctx} name="dictation_enabled" label="Dictate anywhere" />
          <PrefSwitch ctx={ctx} name="dictation_cleanup" label="Tidy up long dictations" disabled={ctx.prefs?.dictation_enabled === false} />
          {snapshot?.dictation?.needs_accessibility && (
            <Row label="Accessibility" hint="Needed">
              <Button size="sm" onClick={() => go("settings", { section: "meetings" })}>
                Allow
              </Button>
            </Row>
          )}
        </>
      );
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

function Account({ snapshot }: { snapshot: ViewProps["snapshot"] }) {
  const status = snapshot?.auth?.status;
  const user = snapshot?.auth?.user;
  const [error, setError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  useEffect(() => {
    invoke<unknown>("autostart_status").then((v) => setAutostart(v === true || (v as { enabled?: boolean })?.enabled === true), () => setAutostart(null));
  }, []);
  if (!status || status === "validating") return <Skeleton rows={3} />;
  return (
    <div>
      {status !== "signed_in" && status !== "offline" ? (
        <Row label="Not signed in">
          <Button size="sm" variant="primary" onClick={() => invoke("sign_in").catch((e) => setError(`Could not open the sign-in page. ${errorText(e)}`))}>
            Sign in
          </Button>
        </Row>
      ) : (
        <Row label={user?.name || user?.email || ""} hint={[user?.email, typeof user?.organisation === "string" ? user.organisation : typeof user?.org === "string" ? user.org : null].filter(Boolean).join(" · ")} lock={status === "offline" ? "Offline" : undefined}>
          {confirm ? (
            <span className="flex items-center gap-1">
              <span className="text-[12.5px]">Sign out of Vory?</span>
              <Button size="sm" onClick={() => setConfirm(false)}>
                Cancel
              </Button>
              <Button size="sm" variant="primary" onClick={() => invoke("sign_out").then(() => setConfirm(false), (e) => setError(`Could not sign out. ${errorText(e)}`))}>
                Sign out
              </Button>
            </span>
          ) : (
            <Button size="sm" onClick={() => setConfirm(true)}>
              Sign out
            </Button>
          )}
        </Row>
      )}
      {(status === "signed_in" || status === "offline") && <ConnectedApps />}
      <Row label="Languages">
        <Button size="sm" onClick={() => window.dispatchEvent(new Event("vory:languages"))}>
          Change
        </Button>
      </Row>
      <Row label="Open Vory at login">
        <Switch
          label="Open Vory at login"
          checked={autostart === true}
          disabled={autostart === null}
          onChange={(v) => {
            const old = autostart;
            setAutostart(v);
            invoke("autostart_set", { enabled: v }).catch((e) => {
              setAutostart(old);
              setError(errorText(e));
            });
          }}
        />
      </Row>
      {error && <p className="text-[12.5px] text-destructive">{error}</p>}
    </div>
  );
}

const HOLD_KEYS = ["left_ctrl", "right_ctrl", "right_option"];

function Shortcuts({ ctx, snapshot }: { ctx: PrefsCtx; snapshot: ViewProps["snapshot"] }) {
  const p = ctx.prefs!;
  const hold = dictationKeyLabel(String(p.dictation_key ?? "left_ctrl")) ?? "Left Ctrl";
  const sc = snapshot?.shortcuts;
  const field = (name: string, label: string, optional = false, emptyText?: string) => (
    <Row label={label} lock={ctx.locks[name] !== undefined ? ctx.locks[name] || LOCKED : undefined}>
      <ShortcutField label={label} value={String(p[name] ?? "")} optional={optional} emptyText={emptyText} disabled={ctx.locks[name] !== undefined} onChange={(v) => ctx.save({ [name]: v })} />
    </Row>
  );
  return (
    <>
      <Row label="Hold to talk">
        <select aria-label="Hold to talk" value={String(p.dictation_key ?? "left_ctrl")} disabled={p.dictation_enabled === false || ctx.locks.dictation_key !== undefined} onChange={(e) => ctx.save({ dictation_key: e.target.value })} className="h-7 rounded-sm border border-border bg-background px-1 text-[12.5px]">
          {HOLD_KEYS.map((k) => (
            <option key={k} value={k}>
              {dictationKeyLabel(k)}
            </option>
          ))}
        </select>
      </Row>
      {field("handsfree_shortcut", "Hands-free", true, `Double-tap ${hold}`)}
      {field("ask_shortcut", "Open Vory")}
      {sc?.ask_shortcut_fallback && sc.ask_shortcut && sc.ask_shortcut_active && (
        <p className="text-[12px] text-warn">{`${acceleratorLabel(sc.ask_shortcut) ?? sc.ask_shortcut} is taken by another app, so ${acceleratorLabel(sc.ask_shortcut_active) ?? sc.ask_shortcut_active} opens Vory instead.`}</p>
      )}
      {field("capture_shortcut", "Capture")}
    </>
  );
}

function Dictionary() {
  const [entries, setEntries] = useState<DictEntry[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [errors, setErrors] = useState<{ from?: string; to?: string }>({});
  const [editing, setEditing] = useState<number | null>(null);
  const [edit, setEdit] = useState({ from: "", to: "" });
  const [filter, setFilter] = useState("");
  const [notice, setNotice] = useState<{ text: string; undo?: () => void } | null>(null);
  const writeSeq = useRef(0);
  const good = useRef<DictEntry[]>([]);
  const latest = useRef(entries);
  latest.current = entries;
  const load = useCallback(() => {
    invoke<unknown>("dictionary_get").then(
      (v) => {
        const list = parseDictionary(v);
        good.current = list;
        setEntries(list);
      },
      (e) => setLoadError(errorText(e)),
    );
  }, []);
  useEffect(load, [load]);
  // Each change is written at once; a later write supersedes an earlier one, so only the newest answer
  // decides what the list shows.
  const write = (next: DictEntry[]) => {
    setEntries(next);
    const mine = ++writeSeq.current;
    invoke("dictionary_set", { entries: next }).then(
      () => {
        if (mine === writeSeq.current) good.current = next;
      },
      (e) => {
        if (mine !== writeSeq.current) return;
        setEntries(good.current);
        setNotice({ text: `The dictionary was not saved. ${errorText(e)}` });
      },
    );
  };
  if (loadError) return <ErrorBlock error={loadError} onRetry={load} />;
  if (!entries) return <Skeleton rows={3} />;
  const add = () => {
    const errs = checkEntry(from, to, entries, null);
    setErrors(errs);
    if (errs.from || errs.to) return;
    write([{ from: from.trim(), to: to.trim() }, ...entries]);
    setFrom("");
    setTo("");
  };
  const saveEdit = () => {
    if (editing === null) return;
    const errs = checkEntry(edit.from, edit.to, entries, editing);
    setErrors(errs);
    if (errs.from || errs.to) return;
    write(entries.map((e, i) => (i === editing ? { from: edit.from.trim(), to: edit.to.trim() } : e)));
    setEditing(null);
  };
  const shown = entries.map((e, i) => ({ e, i })).filter(({ e }) => !filter || `${e.from} ${e.to}`.toLowerCase().includes(filter.toLowerCase()));
  const input = "h-8 rounded-sm border border-border bg-background px-2 text-[13px]";
  return (
    <div className="flex flex-col gap-2 text-[13px]">
      <p className="text-muted-foreground">Applies to dictation and meeting transcripts.</p>
      <div className="flex items-start gap-2" onKeyDown={(e) => e.key === "Enter" && editing === null && add()}>
        <label className="flex flex-1 flex-col gap-0.5">
          <span className="text-[12px]">Heard as</span>
          <input className={input} value={from} onChange={(e) => setFrom(e.target.value)} aria-invalid={!!errors.from && editing === null} />
          {errors.from && editing === null && <span className="text-[12px] text-destructive">{errors.from}</span>}
        </label>
        <label className="flex flex-1 flex-col gap-0.5">
          <span className="text-[12px]">Write as</span>
          <input className={input} value={to} onChange={(e) => setTo(e.target.value)} aria-invalid={!!errors.to && editing === null} />
          {errors.to && editing === null && <span className="text-[12px] text-destructive">{errors.to}</span>}
        </label>
        <Button className="mt-4.5" onClick={add}>
          Add
        </Button>
      </div>
      {notice && (
        <div role="status" className="flex items-center gap-2 text-[12.5px]">
          <span className="flex-1">{notice.text}</span>
          {notice.undo && (
            <Button size="sm" variant="ghost" onClick={notice.undo}>
              Undo
            </Button>
          )}
        </div>
      )}
      <h3 className="pt-2 text-[12px] font-semibold text-muted-foreground uppercase">Corrections</h3>
      {entries.length > 8 && <input type="search" aria-label="Filter" placeholder="Filter" className={input} value={filter} onChange={(e) => setFilter(e.target.value)} />}
      {!entries.length ? (
        <p className="text-muted-foreground">No corrections yet</p>
      ) : !shown.length ? (
        <p className="text-muted-foreground">{`Nothing matches “${filter}”.`}</p>
      ) : (
        <ul>
          {shown.map(({ e, i }) =>
            editing === i ? (
              <li key={`${i}-edit`} className="flex flex-col gap-1 py-1" onKeyDown={(k) => (k.key === "Enter" ? saveEdit() : k.key === "Escape" && (k.stopPropagation(), setEditing(null)))}>
                <div className="flex gap-2">
                  <input aria-label="Heard as" className={input} value={edit.from} onChange={(x) => setEdit({ ...edit, from: x.target.value })} />
                  <input aria-label="Write as" className={input} value={edit.to} onChange={(x) => setEdit({ ...edit, to: x.target.value })} />
                  <Button size="sm" onClick={saveEdit}>
                    Save
                  </Button>
                </div>
                {(errors.from || errors.to) && <span className="text-[12px] text-destructive">{errors.from ?? errors.to}</span>}
              </li>
            ) : (
              <li key={`${i}-${e.from}`} className="flex items-center gap-2 py-1" data-row>
                <span className="flex-1">
                  {e.from} <span className="text-muted-foreground">→</span> {e.to}
                </span>
                <Button size="sm" variant="ghost" aria-label={`Edit correction for ${e.from}`} onClick={() => (setEditing(i), setEdit({ ...e }), setErrors({}))}>
                  Edit
                </Button>
                <Button
                  size="sm"
                  variant="ghost"
                  aria-label={`Delete correction for ${e.from}`}
                  onClick={() => {
                    const before = entries;
                    write(entries.filter((_, j) => j !== i));
                    setNotice({
                      text: `Removed “${e.from}”`,
                      undo: () => {
                        write(putBack(latest.current ?? [], e, before, i));
                        setNotice(null);
                      },
                    });
                  }}
                >
                  Delete
                </Button>
              </li>
            ),
          )}
        </ul>
      )}
    </div>
  );
}

function Speech({ ctx }: { ctx: PrefsCtx }) {
  const { catalog, reload } = useSpeechCatalog();
  const { download, error } = useModelDownload(reload);
  if (!catalog) return <Skeleton rows={4} />;
  const p = ctx.prefs!;
  const engine = String(p.dictation_engine ?? "auto");
  const region = catalog.region;
  const save = async (c: Partial<Prefs>) => {
    ctx.save(c);
    reload();
  };
  return (
    <div className="flex flex-col gap-4">
      <DictationLanguages catalog={catalog} prefs={p} save={save} explain />
      <fieldset className="flex flex-col gap-1.5">
        <legend className="mb-1 text-[12px] font-medium">Transcribe dictation</legend>
        {[
          ["auto", "Automatic"],
          ["local", "On this computer"],
          ["online", "Online"],
        ].map(([id, label]) => (
          <label key={id} className="flex items-center gap-2 text-[13px]" data-row>
            <input type="radio" name="dictation-engine" checked={engine === id} disabled={ctx.locks.dictation_engine !== undefined} onChange={() => ctx.save({ dictation_engine: id })} />
            {label}
          </label>
        ))}
        {engine === "online" && <p className="text-[12px] text-muted-foreground">Nothing runs on this computer. Use this if Vory is slow or quits while you dictate.</p>}
      </fieldset>
      {engine !== "online" && (
        <div>
          <p className="mb-1 text-[12px] font-medium">On this computer</p>
          <ModelRow catalog={catalog} onDownload={download} error={error} />
        </div>
      )}
      <MeetingLanguages catalog={catalog} prefs={p} save={save} />
      <fieldset className="flex flex-col gap-1.5">
        <legend className="mb-1 text-[12px] font-medium">Region</legend>
        {REGIONS.map(([id, label]) => (
          <label key={label} className="flex items-center gap-2 text-[13px]" data-row>
            <input type="radio" name="speech-region" checked={(region?.chosen ?? null) === id} onChange={() => invoke("speech_region_set", { region: id }).then(reload, () => undefined)} />
            {regionLabel(id, label, region?.detected)}
          </label>
        ))}
        {catalog.provider && <p className="text-[12px] text-muted-foreground">{[catalog.provider.name, catalog.provider.model].filter(Boolean).join(" · ")}</p>}
        <p className="text-[12px] text-muted-foreground">
          {regionHint(region?.effective, catalog.wanted, catalog.provider?.name)}
        </p>
      </fieldset>
      <p className="sr-only">{languageName(catalog, String(p.dictation_language ?? "en"))}</p>
    </div>
  );
}

const PERMISSIONS: [string, string][] = [
  ["microphone", "Microphone"],
  ["accessibility", "Accessibility"],
  ["screen_recording", "Screen Recording"],
];

function Meetings({ ctx }: { ctx: PrefsCtx }) {
  const [perms, setPerms] = useState<Record<string, string> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const read = useCallback(() => {
    invoke<Record<string, string>>("permissions_status").then(
      (v) => (setPerms(v && typeof v === "object" ? v : {}), setLoadFailed(false)),
      () => setLoadFailed(true),
    );
  }, []);
  useEffect(() => {
    read();
    const on = () => document.visibilityState === "visible" && read();
    window.addEventListener("focus", read);
    document.addEventListener("visibilitychange", on);
    return () => {
      window.removeEventListener("focus", read);
      document.removeEventListener("visibilitychange", on);
    };
  }, [read]);
  const minutes = Number(ctx.prefs?.silence_minutes ?? 20);
  return (
    <>
      <Row label="Pause when no one is talking" lock={ctx.locks.silence_minutes !== undefined ? ctx.locks.silence_minutes || LOCKED : undefined}>
        <select aria-label="Pause when no one is talking" value={minutes} disabled={ctx.locks.silence_minutes !== undefined} onChange={(e) => ctx.save({ silence_minutes: Number(e.target.value) })} className="h-7 rounded-sm border border-border bg-background px-1 text-[12.5px]">
          {[0, 10, 20, 30, 60].map((m) => (
            <option key={m} value={m}>
              {m === 0 ? "Never" : `After ${m} min`}
            </option>
          ))}
        </select>
      </Row>
      <PrefSwitch ctx={ctx} name="meeting_snapshots" label="Keep slides from shared screens" />
      <h3 className="pt-3 text-[12px] font-semibold text-muted-foreground uppercase">Permissions</h3>
      {loadFailed ? (
        <p className="text-[12.5px] text-destructive">Permission status did not load</p>
      ) : (
        PERMISSIONS.map(([id, label]) => {
          const s = perms?.[id];
          const ask = s === "undetermined" && id !== "screen_recording";
          return (
            <Row key={id} label={label} hint={s === "granted" ? "Allowed" : s === "denied" ? "Blocked" : s ? "Not asked yet" : ""}>
              {s && s !== "granted" && (
                <Button
                  size="sm"
                  onClick={() =>
                    (ask ? invoke(id === "microphone" ? "request_microphone" : "request_accessibility") : invoke("open_privacy_settings", { pane: id })).then(read, (e) => setError(`Could not open that permission. ${errorText(e)}`))
                  }
                >
                  {ask ? "Allow" : "Open Settings"}
                </Button>
              )}
            </Row>
          );
        })
      )}
      <p className="text-[12px] text-muted-foreground">A permission lets Vory hear or see; recording still starts only when you say so.</p>
      {error && <p className="text-[12.5px] text-destructive">{error}</p>}
    </>
  );
}

function Clipboard({ ctx }: { ctx: PrefsCtx }) {
  const [error, setError] = useState<string | null>(null);
  const folders = Array.isArray(ctx.prefs?.folders) ? (ctx.prefs!.folders as unknown[]).filter((f): f is string => typeof f === "string") : [];
  return (
    <>
      <PrefSwitch ctx={ctx} name="clipboard_history" label="Clipboard history" hint="Passwords are skipped." />
      <PrefSwitch ctx={ctx} name="watch_downloads" label="Watch Downloads" />
      <h3 className="pt-3 text-[12px] font-semibold text-muted-foreground uppercase">Folders to search</h3>
      <ul>
        {folders.map((f) => (
          <li key={f} className="flex items-center gap-2 py-1 text-[13px]" data-row>
            <span className="min-w-0 flex-1 truncate">{f}</span>
            <Button size="sm" variant="ghost" aria-label={`Stop searching ${f}`} onClick={() => ctx.save({ folders: folders.filter((x) => x !== f) })}>
              Remove
            </Button>
          </li>
        ))}
      </ul>
      <Button
        size="sm"
        onClick={() =>
          invoke<unknown>("pick_folder").then(
            (p) => typeof p === "string" && p && !folders.includes(p) && ctx.save({ folders: [...folders, p] }),
            (e) => setError(`Could not open the folder picker. ${errorText(e)}`),
          )
        }
      >
        Add folder…
      </Button>
      {error && <p className="text-[12.5px] text-destructive">{error}</p>}
    </>
  );
}

interface DictationRow {
  id: number;
  raw: string;
  cleaned: string;
  app: string | null;
  at_ms: number;
}

export function HoldButton({ onDone, label }: { onDone: () => void; label: string }) {
  const reduced = usePrefersReducedMotion();
  const [holding, setHolding] = useState(false);
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const start = () => {
    if (reduced || timer.current) return;
    setHolding(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setHolding(false);
      onDone();
    }, HOLD_MS);
  };
  const stop = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setHolding(false);
  };
  useEffect(() => stop, []);
  return (
    <Button
      size="sm"
      aria-label={label}
      onPointerDown={start}
      onPointerUp={stop}
      onPointerLeave={stop}
      onKeyDown={(e) => (e.key === " " || e.key === "Enter") && !e.repeat && (e.preventDefault(), start())}
      onKeyUp={(e) => (e.key === " " || e.key === "Enter") && stop()}
      onClick={() => {
        if (!reduced) return;
        if (armed) {
          setArmed(false);
          onDone();
        } else setArmed(true);
      }}
    >
      {reduced ? (armed ? "Click to confirm" : "Clear") : holding ? "Keep holding" : "Hold to clear"}
    </Button>
  );
}

function History({ ctx, snapshot, go }: { ctx: PrefsCtx; snapshot: ViewProps["snapshot"]; go: ViewProps["go"] }) {
  const [tab, setTab] = useState<"voice" | "screen">("voice");
  const [rows, setRows] = useState<DictationRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [line, setLine] = useState<string | null>(null);
  const [clearing, setClearing] = useState(false);
  const [stats, setStats] = useState<{ dictations: number; voice_saved_min: number; screen_days: number; screen_saved_min: number } | null>(null);
  const [dir, setDir] = useState<string | null>(null);
  const [status, setStatus] = useState<{ state?: string; missing?: string[] } | null>(null);
  const last = snapshot?.dictation?.last_outcome;
  const load = useCallback(() => {
    invoke<unknown>("dictations", { limit: 30 }).then(
      (v) => (setRows(Array.isArray(v) ? (v as DictationRow[]) : []), setError(null)),
      (e) => setError(errorText(e)),
    );
  }, []);
  useEffect(load, [load, last]);
  useEffect(() => {
    invoke<unknown>("daylog_dir").then((v) => setDir(typeof v === "string" ? v : null), () => undefined);
    invoke<{ state?: string; missing?: string[] }>("screenlog_status").then(setStatus, () => undefined);
  }, []);
  useEvent<{ state?: string; missing?: string[] }>("screenlog:status", (s) => setStatus(s));
  const more = () => {
    const before = rows?.[rows.length - 1]?.at_ms;
    invoke<unknown>("dictations", { limit: 30, beforeMs: before }).then(
      (v) => setRows((old) => [...(old ?? []), ...(Array.isArray(v) ? (v as DictationRow[]) : []).filter((d) => !(old ?? []).some((o) => o.id === d.id))]),
      (e) => setLine(`Couldn’t load more. ${errorText(e)}`),
    );
  };
  const openClear = () => {
    setClearing(true);
    setStats(null);
    invoke<typeof stats>("history_clear_stats").then(setStats, () => setStats({ dictations: 0, voice_saved_min: 0, screen_days: 0, screen_saved_min: 0 }));
  };
  const clear = (which: "voice" | "screen") =>
    invoke(which === "voice" ? "voice_history_clear" : "daylog_clear").then(
      () => {
        setLine("Cleared.");
        setClearing(false);
        load();
      },
      (e) => setLine(`Couldn’t clear it. ${errorText(e)}`),
    );
  const excluded = Array.isArray(ctx.prefs?.screen_activity_excluded) ? (ctx.prefs!.screen_activity_excluded as unknown[]).filter((x): x is string => typeof x === "string") : [];
  const voiceRow = (
    <Row key="voice" label="Clear voice history" hint={!stats ? "Counting…" : stats.dictations ? `Removes ${plural(stats.dictations, "dictation")} and ${minutesLabel(stats.voice_saved_min)} of saved time` : "Nothing to remove."}>
      {stats && stats.dictations > 0 && <HoldButton label="Clear voice history" onDone={() => void clear("voice")} />}
    </Row>
  );
  const screenRow = (
    <Row key="screen" label="Clear screen history" hint={!stats ? "Counting…" : stats.screen_days ? `Removes ${plural(stats.screen_days, "day")} of screen history and ${minutesLabel(stats.screen_saved_min)} of saved time from meetings; Pulse and your day story lose it` : "Nothing to remove."}>
      {stats && stats.screen_days > 0 && <HoldButton label="Clear screen history" onDone={() => void clear("screen")} />}
    </Row>
  );
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <Tabs
          label="History"
          value={tab}
          onChange={setTab}
          tabs={[
            { id: "voice", label: "Voice typing" },
            { id: "screen", label: "Screen" },
          ]}
        />
        <span className="flex-1" />
        <Button size="sm" onClick={openClear}>
          Clear history
        </Button>
      </div>
      {clearing && (
        <div role="dialog" aria-label="Clear history" className="rounded-sm border border-border p-3">
          {tab === "voice" ? [voiceRow, screenRow] : [screenRow, voiceRow]}
          <Button size="sm" variant="plain" onClick={() => setClearing(false)}>
            Cancel
          </Button>
        </div>
      )}
      {line && <p className="text-[12.5px]">{line}</p>}
      {tab === "voice" ? (
        error ? (
          <ErrorBlock error={error} title="Voice typing didn’t load" onRetry={load} />
        ) : !rows ? (
          <Skeleton rows={3} />
        ) : !rows.length ? (
          <Empty title="No voice typing yet" lines={["What you dictate shows here for 7 days."]} />
        ) : (
          <>
            <ul>
              {rows.map((d) => (
                <li key={d.id} className="flex items-start gap-2 py-1.5 text-[13px]" data-row>
                  <span className="min-w-0 flex-1">
                    <span className="block">{d.cleaned || d.raw}</span>
                    <span className="text-[12px] text-muted-foreground">{[d.app, whenLabel(d.at_ms, Date.now())].filter(Boolean).join(" · ")}</span>
                  </span>
                  <Button size="sm" variant="ghost" aria-label="Delete this dictation" onClick={() => invoke("dictation_delete", { id: d.id }).then(() => setRows((r) => (r ?? []).filter((x) => x.id !== d.id)), (e) => setLine(`Couldn’t delete that. ${errorText(e)}`))}>
                    Delete
                  </Button>
                </li>
              ))}
            </ul>
            {rows.length >= 30 && (
              <Button size="sm" variant="ghost" onClick={more}>
                Show older
              </Button>
            )}
          </>
        )
      ) : (
        <>
          <PrefSwitch ctx={ctx} name="screen_activity" label="Log screen activity" hint="The log stays on this computer." />
          {dir && (
            <Row label="Log folder" hint={dir}>
              <Button size="sm" onClick={() => invoke("daylog_reveal").catch((e) => setLine(`Couldn’t open the folder. ${errorText(e)}`))}>
                Show the log’s folder
              </Button>
            </Row>
          )}
          <NeverLog ctx={ctx} excluded={excluded} />
          <p className="text-[12px] text-muted-foreground">
            {ctx.prefs?.screen_activity && status?.state === "needs_permission" && status.missing?.length
              ? `Vory logs window titles only. Allow ${status.missing.join(" and ")} to also understand what you were working on.`
              : status?.state === "running"
                ? "Private browser windows and password fields are skipped. Nothing on screen is saved except text."
                : "Private browser windows in Chrome and Safari are not detected."}
          </p>
          <p className="text-[12px] text-muted-foreground">The text of what was on screen is kept 30 days; the short notes about each day stay.</p>
          <Button size="sm" onClick={() => go("activity", { tab: "day" })}>
            Open in Activity
          </Button>
        </>
      )}
    </div>
  );
}

function NeverLog({ ctx, excluded }: { ctx: PrefsCtx; excluded: string[] }) {
  const [picking, setPicking] = useState(false);
  const [apps, setApps] = useState<{ name: string }[] | null>(null);
  const [filter, setFilter] = useState("");
  useEffect(() => {
    if (!picking) return;
    invoke<unknown>("daylog_recent_apps").then((v) => setApps(Array.isArray(v) ? (v as { name: string }[]).filter((a) => typeof a?.name === "string") : []), () => setApps([]));
  }, [picking]);
  const has = (n: string) => excluded.some((e) => e.toLowerCase() === n.toLowerCase());
  const shown = (apps ?? []).filter((a) => !has(a.name) && a.name.toLowerCase().includes(filter.toLowerCase()));
  return (
    <div>
      <p className="pt-2 text-[12px] font-semibold text-muted-foreground uppercase">Never log</p>
      <ul>
        {excluded.map((a) => (
          <li key={a} className="flex items-center gap-2 py-1 text-[13px]" data-row>
            <span className="flex-1">{a}</span>
            <Button size="sm" variant="ghost" aria-label={`Log ${a} again`} onClick={() => ctx.save({ screen_activity_excluded: excluded.filter((x) => x !== a) })}>
              Remove
            </Button>
          </li>
        ))}
      </ul>
      {picking ? (
        <div className="flex flex-col gap-1">
          <input type="search" aria-label="Search apps" placeholder="Search apps" value={filter} onChange={(e) => setFilter(e.target.value)} className="h-7 rounded-sm border border-border bg-background px-2 text-[12.5px]" />
          {apps === null ? null : !apps.length ? (
            <p className="text-[12px] text-muted-foreground">No apps seen yet</p>
          ) : !shown.length ? (
            <p className="text-[12px] text-muted-foreground">No match</p>
          ) : (
            shown.slice(0, 20).map((a) => (
              <button key={a.name} type="button" className="text-left text-[13px] hover:bg-secondary" onClick={() => (ctx.save({ screen_activity_excluded: [...excluded, a.name] }), setPicking(false))}>
                {a.name}
              </button>
            ))
          )}
        </div>
      ) : (
        <Button size="sm" onClick={() => setPicking(true)}>
          Add app
        </Button>
      )}
    </div>
  );
}

const catalogCache = new Map<string, CatalogApp[]>();

function Connections({ snapshot }: { snapshot: ViewProps["snapshot"] }) {
  const [q, setQ] = useState("");
  const [apps, setApps] = useState<CatalogApp[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [probes, setProbes] = useState<{ mail: boolean | null; calendar: boolean | null }>({ mail: null, calendar: null });
  const [opening, setOpening] = useState<string | null>(null);
  const [started, setStarted] = useState(false);
  const [local, setLocal] = useState<{ name: string; path: string }[] | null>(null);
  const [localOpen, setLocalOpen] = useState(false);
  const [allLocal, setAllLocal] = useState(false);
  const [more, setMore] = useState(false);
  const ok = isSignedIn(snapshot);
  const connected = useConnectedApps(ok);
  const have = new Map((connected.data?.apps ?? []).map((a) => [slugOf(a), a]));
  useEffect(() => {
    void kvGet<boolean>("ui.connections.local-open").then((v) => setLocalOpen(v === true));
  }, []);
  useEffect(() => {
    if (!ok) return;
    apiRequest<{ connected?: boolean }>("/api/v1/inbox/", { base: "chat", query: { limit: 1 } }).then((v) => setProbes((p) => ({ ...p, mail: v?.connected !== false })), () => undefined);
    apiRequest<{ connected?: boolean }>("/api/v1/calendar/upcoming", { query: { window_hours: 24, limit: 1 } }).then((v) => setProbes((p) => ({ ...p, calendar: v?.connected !== false })), () => undefined);
  }, [ok]);
  useEffect(() => {
    if (!ok) return;
    const key = q.trim().toLowerCase();
    const hit = catalogCache.get(key);
    if (hit) return void setApps(hit);
    const t = setTimeout(() => {
      apiRequest<unknown>("/api/v1/integrations/composio/toolkits", { base: "chat", query: { q: key, limit: 40 } }).then(
        (v) => {
          const list = parseToolkits(v);
          catalogCache.set(key, list);
          setApps(list);
          setError(null);
        },
        (e) => setError(`Couldn’t load apps. ${errorText(e)}`),
      );
    }, 250);
    return () => clearTimeout(t);
  }, [q, ok]);
  useEffect(() => {
    if (!localOpen || local) return;
    invoke<unknown>("local_apps").then((v) => setLocal(Array.isArray(v) ? (v as { name: string; path: string }[]).filter((a) => typeof a?.name === "string" && typeof a?.path === "string") : []), () => setLocal([]));
  }, [localOpen, local]);
  if (!ok) return <Empty title="Sign in to Vory" />;
  const connect = (app: CatalogApp) => {
    setOpening(app.id);
    invoke<{ already_connected?: boolean; auth_url?: string }>("connect_app", { app: "composio", toolkit: app.id })
      .then((r) => {
        if (r?.already_connected) return connected.refresh();
        setStarted(true);
        watchConnect(connected.refresh);
        if (r?.auth_url) return invoke("open_link", { url: r.auth_url });
      })
      .catch((e) => setError(errorText(e)))
      .finally(() => setOpening(null));
  };
  const suggested = !q && apps ? suggestedApps(apps, new Set(have.keys()), snapshot?.auth?.user?.email) : [];
  const rest = (apps ?? []).filter((a) => !suggested.includes(a));
  const row = (a: CatalogApp) => {
    const mine = have.get(a.id.toLowerCase());
    return (
      <li key={a.id} className="flex items-center gap-2 py-1 text-[13px]" data-row>
        <span className="flex-1">{a.name}</span>
        {mine && !mine.reconnect ? (
          <span className="text-[12.5px] text-muted-foreground">Connected</span>
        ) : (
          <Button size="sm" onClick={() => connect(a)} disabled={opening === a.id}>
            {opening === a.id ? "Opening…" : mine?.reconnect ? "Reconnect" : "Connect"}
          </Button>
        )}
      </li>
    );
  };
  return (
    <div className="flex flex-col gap-2">
      <input type="search" aria-label="Search apps" placeholder="Search apps" value={q} onChange={(e) => setQ(e.target.value)} className="h-8 rounded-sm border border-border bg-background px-2 text-[13px]" />
      {started && <p className="text-[12.5px]">Finish in your browser, then come back here.</p>}
      {error && <p className="text-[12.5px] text-destructive">{error}</p>}
      {probes.mail === false && !suggested.some((s) => s.id === "gmail" || s.id === "outlook") && (
        <Row label="Mail">
          <Button size="sm" onClick={() => invoke("open_web", { path: "/integrations" }).catch(() => undefined)}>
            Connect
          </Button>
        </Row>
      )}
      {probes.calendar === false && (
        <Row label="Calendar">
          <Button size="sm" onClick={() => invoke("open_web", { path: "/integrations" }).catch(() => undefined)}>
            Connect
          </Button>
        </Row>
      )}
      {apps === null && !error ? (
        <p className="text-[12.5px] text-muted-foreground">Loading…</p>
      ) : q && !apps?.length ? (
        <p className="text-[12.5px] text-muted-foreground">No app matches.</p>
      ) : (
        <>
          {suggested.length > 0 && (
            <>
              <h3 className="text-[12px] font-semibold text-muted-foreground uppercase">Suggested</h3>
              <ul>{suggested.map(row)}</ul>
            </>
          )}
          {(q || more) && <ul>{rest.map(row)}</ul>}
          {!q && rest.length > 0 && (
            <Button size="sm" variant="ghost" onClick={() => setMore(!more)}>
              {more ? "Fewer apps" : "More apps"}
            </Button>
          )}
        </>
      )}
      <button
        type="button"
        className="pt-2 text-left text-[12px] font-semibold text-muted-foreground uppercase"
        aria-expanded={localOpen}
        onClick={() => {
          setLocalOpen(!localOpen);
          void kvSet("ui.connections.local-open", !localOpen);
        }}
      >
        On this computer
      </button>
      {localOpen &&
        (local === null ? (
          <p className="text-[12.5px] text-muted-foreground">Looking…</p>
        ) : (
          <>
            <ul>
              {(allLocal ? local : local.slice(0, 24)).map((a) => (
                <li key={a.path} className="py-0.5 text-[13px]">
                  {a.name}
                </li>
              ))}
            </ul>
            {local.length > 24 && (
              <Button size="sm" variant="ghost" onClick={() => setAllLocal(!allLocal)}>
                {allLocal ? "Show fewer" : `Show ${local.length - 24} more`}
              </Button>
            )}
          </>
        ))}
    </div>
  );
}

function Updates({ ctx, snapshot }: { ctx: PrefsCtx; snapshot: ViewProps["snapshot"] }) {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [failed, setFailed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [placement, setPlacement] = useState<{ translocated?: unknown; in_applications?: unknown } | null>(null);
  const [moving, setMoving] = useState(false);
  const [moveError, setMoveError] = useState<string | null>(null);
  const load = useCallback(() => {
    setFailed(false);
    invoke<UpdateStatus>("update_status").then(setStatus, () => setFailed(true));
  }, []);
  useEffect(load, [load]);
  useEffect(() => {
    invoke<{ translocated?: unknown; in_applications?: unknown }>("app_placement").then((p) => setPlacement(p ?? null), () => undefined);
  }, []);
  const move = () => {
    setMoving(true);
    setMoveError(null);
    invoke("move_to_applications").then(
      () => setMoving(false),
      (e) => {
        setMoving(false);
        setMoveError(`Could not move Vory. ${errorText(e)}`);
      },
    );
  };
  const staging = status?.channel === "staging";
  useEvent<UpdateStatus>("update:status", (s) => (setStatus(s), setFailed(false)));
  const v = status?.version || null;
  const version = ctx.view?.version;
  const busy = status?.state === "checking" || status?.state === "downloading" || status?.state === "installing";
  const act = (p: Promise<unknown>) => p.catch((e) => setError(`That did not work. ${errorText(e)}`));
  const extra = (
    <>
      <Row label="Version">
        <span className="text-[13px] text-muted-foreground">{version ?? snapshot?.version ?? ""}</span>
      </Row>
      <Row label="Welcome tour">
        <Button
          size="sm"
          onClick={() => {
            // The tour starts again from its first step, wherever it was left.
            void kvSet("ui.welcome_step", 0).then(() => act(invoke("panel_show", { view: "welcome" })));
          }}
        >
          Show again
        </Button>
      </Row>
      <Row label={staging ? "Preview what’s new" : "What’s new"}>
        <Button size="sm" onClick={() => void act(invoke("whats_new_show"))}>
          {staging ? "Preview" : "Show again"}
        </Button>
      </Row>
    </>
  );
  if (failed)
    return (
      <>
        <Empty title="Update status did not load">
          <Button size="sm" onClick={load}>
            Try again
          </Button>
        </Empty>
        {extra}
      </>
    );
  if (!status) return <Skeleton rows={2} />;
  if (status.state === "disabled") return <p className="text-[13px]">Updates are managed by your IT team.</p>;
  const channelLock = ctx.locks.update_channel;
  const domain = (snapshot?.auth?.user?.email ?? "").split("@")[1]?.toLowerCase() ?? "";
  const showChannel = channelLock !== undefined || (!!MAKER_MAIL_DOMAIN && domain === MAKER_MAIL_DOMAIN);
  return (
    <>
      {showChannel && (
        <Row label="Release channel" lock={channelLock !== undefined ? channelLock || LOCKED : undefined}>
          <select aria-label="Release channel" disabled={channelLock !== undefined} value={typeof status.channel === "string" ? status.channel : "production"} onChange={(e) => void act(invoke("set_update_channel", { channel: e.target.value }))} className="h-7 rounded-sm border border-border bg-background px-1 text-[12.5px]">
            <option value="production">Production</option>
            <option value="staging">Staging</option>
          </select>
        </Row>
      )}
      {needsMove(placement, status) && (
        <div className="flex flex-col gap-1 py-1">
          <p className="text-[13px]">Vory is running from the disk image or Downloads. Move it to Applications so updates can install.</p>
          <div>
            <Button size="sm" variant="primary" busy={moving} onClick={move}>
              {moving ? "Moving…" : "Move to Applications"}
            </Button>
          </div>
          {moveError && <p className="text-[12.5px] text-destructive">{moveError}</p>}
        </div>
      )}
      <Row label={updateLine(status)} hint={updateHint(status)}>
        {status.state === "ready" || status.state === "needs_confirmation" ? (
          <Button size="sm" variant="primary" onClick={() => void act(invoke("install_update", { confirm: status.state === "needs_confirmation" }))}>
            {status.state === "ready" ? "Restart to update" : `Install ${v ?? "update"}`}
          </Button>
        ) : (
          <Button size="sm" disabled={busy} onClick={() => void act(invoke("check_for_update"))}>
            Check for updates
          </Button>
        )}
      </Row>
      {error && <p className="text-[12.5px] text-destructive">{error}</p>}
      {extra}
    </>
  );
}
