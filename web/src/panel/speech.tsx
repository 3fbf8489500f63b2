import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "../kit/Button";
import { errorText } from "../lib/errors";
import { prefsOf, type Prefs } from "../lib/prefs";
import { report } from "../lib/report";
import * as speech from "./speechClient";

export type { Prefs };

export interface SpeechCatalog {
  dictation?: {
    options?: { code: string; name: string }[];
    selected?: string;
    // The larger model that dictates the European languages besides English.
    suggest_european?: boolean;
    european_bytes?: number;
    european_installed?: boolean;
  };
  model?: ModelStatus;
  meeting_languages?: { code: string; name: string }[];
  provider?: SpeechProvider;
  wanted?: SpeechProvider;
  region?: { detected?: string | null; chosen?: string | null; effective?: string | null; label?: string | null };
}

export interface SpeechProvider {
  id?: string;
  name?: string;
  model?: string;
  domain?: string;
  sends?: string;
  configured?: boolean;
}

// The on-device model set's status as the speech commands send it.
export interface ModelStatus {
  state?: string;
  done_bytes?: number;
  total_bytes?: number;
  required_bytes?: number;
  have_bytes?: number;
  reason?: string | null;
  loaded?: boolean;
  name?: string;
}

const FAST_MS = 700;
const SLOW_MS = 4000;

export function mb(bytes: number | undefined): number {
  return Math.max(1, Math.round((bytes ?? 0) / 1048576));
}

function zone(): { timeZone: string | null; locale: string | null } {
  try {
    return { timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone ?? null, locale: navigator.language ?? null };
  } catch {
    return { timeZone: null, locale: null };
  }
}

export function useSpeechCatalog(): { catalog: SpeechCatalog | null; reload: () => void } {
  const [catalog, setCatalog] = useState<SpeechCatalog | null>(null);
  const seq = useRef(0);
  const reload = useCallback(() => {
    const mine = ++seq.current;
    speech.speechCatalog<SpeechCatalog>(zone()).then(
      (c) => mine === seq.current && setCatalog(c ?? {}),
      report("speech_catalog"),
    );
  }, []);
  const state = catalog?.model?.state;
  const fast = state === "downloading" || (state === "ready" && catalog?.model?.loaded === false);
  useEffect(() => {
    reload();
    const t = setInterval(reload, fast ? FAST_MS : SLOW_MS);
    return () => clearInterval(t);
  }, [reload, fast]);
  return { catalog, reload };
}

export function usePrefs(): { prefs: Prefs | null; save: (change: Partial<Prefs>) => Promise<void>; error: string | null; dismiss: () => void } {
  const [prefs, setPrefs] = useState<Prefs | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ref = useRef<Prefs | null>(null);
  ref.current = prefs;
  useEffect(() => {
    speech.prefsGet().then((view) => setPrefs(prefsOf(view)), report("prefs_get"));
  }, []);
  const save = useCallback(async (change: Partial<Prefs>) => {
    const old = ref.current;
    if (!old) return;
    const next = { ...old, ...change } as Prefs;
    setPrefs(next);
    try {
      const stored = prefsOf(await speech.prefsSet(next));
      if (stored) setPrefs(stored);
      setError(null);
    } catch (err) {
      setPrefs(old);
      setError(`That change was not saved. ${errorText(err)}`);
    }
  }, []);
  return { prefs, save, error, dismiss: () => setError(null) };
}

export function languagePlace(catalog: SpeechCatalog, code: string): string {
  if (code === "en" || catalog.dictation?.european_installed) return "On this computer";
  return `Downloads ${mb(catalog.dictation?.european_bytes)} MB once`;
}

export function languageName(catalog: SpeechCatalog | null, code: string | undefined): string {
  return catalog?.dictation?.options?.find((o) => o.code === code)?.name ?? "English";
}

// Starts the model download. A download that cannot begin (this build can't verify what it would fetch,
// say) is answered with its reason, kept here for the model row until the next start.
export function useModelDownload(reload: () => void): { download: () => void; error: string | null } {
  const [error, setError] = useState<string | null>(null);
  const download = useCallback(() => {
    speech
      .downloadModel()
      .then(
        () => setError(null),
        (err) => setError(errorText(err)),
      )
      .finally(reload);
  }, [reload]);
  return { download, error };
}

export function ModelRow({ catalog, onDownload, error = null }: { catalog: SpeechCatalog; onDownload: () => void; error?: string | null }) {
  const m = catalog.model;
  if (!m) return null;
  const size = `${mb(m.required_bytes)} MB`;
  let status: React.ReactNode = null;
  switch (m.state) {
    case "ready":
      status = <span className="text-ok">{m.loaded === false ? "Loading" : "Ready"}</span>;
      break;
    case "downloading": {
      // The running download's own counts: the models it fetches, with what earlier runs left counted done.
      const total = m.total_bytes ?? 0;
      const done = Math.min(m.done_bytes ?? 0, total);
      const pct = total > 0 ? Math.floor((done * 100) / total) : 0;
      status = (
        <span className="flex flex-col gap-1">
          <span>{`${Math.round(done / 1048576)} of ${mb(total)} MB · ${pct}%`}</span>
          <span className="h-1 w-32 rounded-full bg-secondary" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
            <span className="block h-1 rounded-full bg-primary" style={{ width: `${pct}%` }} />
          </span>
        </span>
      );
      break;
    }
    case "missing":
      status = (
        <Button size="sm" onClick={onDownload}>
          {(m.have_bytes ?? 0) > 0 ? "Resume download" : "Download"}
        </Button>
      );
      break;
    case "failed":
      status = (
        <Button size="sm" onClick={onDownload}>
          Retry
        </Button>
      );
      break;
    case "unavailable":
      status = <span className="text-muted-foreground">{m.reason ?? ""}</span>;
      break;
  }
  return (
    <div className="flex flex-col gap-1 rounded-sm border border-border p-3 text-[13px]" data-row>
      <div className="flex items-center gap-3">
        <span className="flex-1">
          <span className="font-medium">{m.name ?? "Speech model"}</span> <span className="text-muted-foreground">{size}</span>
        </span>
        {status}
      </div>
      {error && m.state !== "ready" ? (
        <p className="text-[12.5px] text-destructive" data-download-error>{`The download can’t start: ${error}`}</p>
      ) : (
        m.state === "failed" && <p className="text-[12.5px] text-destructive">{`The download stopped: ${m.reason ?? "unknown"}. Retry picks up where it left off.`}</p>
      )}
    </div>
  );
}

export function DictationLanguages({ catalog, prefs, save, explain }: { catalog: SpeechCatalog; prefs: Prefs; save: (c: Partial<Prefs>) => Promise<void>; explain: boolean }) {
  const options = catalog.dictation?.options ?? [];
  const selected = prefs.dictation_language ?? catalog.dictation?.selected ?? "en";
  const name = languageName(catalog, selected);
  const ready = catalog.model?.state === "ready";
  return (
    <fieldset className="flex flex-col gap-1.5">
      <legend className="mb-1 text-[12px] font-medium">Dictation language</legend>
      {explain && (
        <p className="text-[12.5px] text-muted-foreground">
          {ready
            ? `${name} is dictated on this computer. Your voice never leaves it.`
            : `${name} is dictated on this computer once the speech model is downloaded. Until then it uses Vory’s online model, which keeps neither your audio nor your words.`}
        </p>
      )}
      {explain && selected === "en" && catalog.dictation?.suggest_european && !catalog.dictation.european_installed && options.length > 1 && (
        <p className="text-[12.5px] text-muted-foreground">{`Your region can dictate in ${options.length - 1} more European languages on a larger model, ${mb(catalog.dictation.european_bytes)} MB, downloaded once.`}</p>
      )}
      {options.map((o) => (
        <label key={o.code} className="flex items-center gap-2 text-[13px]" data-row>
          <input type="radio" name="dictation-language" checked={selected === o.code} onChange={() => void save({ dictation_language: o.code })} />
          <span className="flex-1">{o.name}</span>
          <span className="text-[12px] text-muted-foreground">{languagePlace(catalog, o.code)}</span>
        </label>
      ))}
    </fieldset>
  );
}

export function MeetingLanguages({ catalog, prefs, save }: { catalog: SpeechCatalog; prefs: Prefs; save: (c: Partial<Prefs>) => Promise<void> }) {
  const chosen = Array.isArray(prefs.meeting_languages) ? prefs.meeting_languages : ["en"];
  return (
    <fieldset className="flex flex-col gap-1.5">
      <legend className="mb-1 text-[12px] font-medium">Meeting languages</legend>
      <p className="text-[12.5px] text-muted-foreground">Meetings use these. Dictation does not.</p>
      {(catalog.meeting_languages ?? []).map((l) => {
        const on = chosen.includes(l.code);
        return (
          <label key={l.code} className="flex items-center gap-2 text-[13px]" data-row>
            <input
              type="checkbox"
              checked={on}
              onChange={() => {
                if (on && chosen.length === 1) return;
                void save({ meeting_languages: on ? chosen.filter((c) => c !== l.code) : [...chosen, l.code] });
              }}
            />
            {l.name}
          </label>
        );
      })}
    </fieldset>
  );
}

export function meetingLanguageNames(catalog: SpeechCatalog | null, chosen: string[] | undefined): string {
  const codes = Array.isArray(chosen) && chosen.length ? chosen : ["en"];
  return codes.map((c) => catalog?.meeting_languages?.find((l) => l.code === c)?.name ?? c).join(", ");
}
