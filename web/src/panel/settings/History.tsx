// The History section: recent voice typing, the screen activity log and clearing either.
import { useCallback, useEffect, useState } from "react";
import { Button, Skeleton } from "../../kit/Button";
import { errorText } from "../../lib/errors";
import { useEvent } from "../../lib/ipc";
import { whenLabel } from "../../lib/naming";
import { ErrorBlock } from "../Blocks";
import { Empty, Tabs, type ViewProps } from "../viewKit";
import { minutesLabel, plural } from "./rules";
import { HoldButton, PrefSwitch, Row } from "./controls";
import type { PrefsCtx } from "./prefsView";
import { report, reportThen } from "../../lib/report";
import * as settings from "./client";
import { AppIcon } from "./AppIcon";

interface DictationRow {
  id: number;
  raw: string;
  cleaned: string;
  app: string | null;
  at_ms: number;
}

export function History({ ctx, snapshot, go }: { ctx: PrefsCtx; snapshot: ViewProps["snapshot"]; go: ViewProps["go"] }) {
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
    settings.dictations().then(
      (v) => (setRows(Array.isArray(v) ? (v as DictationRow[]) : []), setError(null)),
      (e) => setError(errorText(e)),
    );
  }, []);
  useEffect(load, [load, last]);
  useEffect(() => {
    settings.daylogDir().then((v) => setDir(typeof v === "string" ? v : null), report("daylog_dir"));
    settings.screenlogStatus().then(setStatus, report("screenlog_status"));
  }, []);
  useEvent<{ state?: string; missing?: string[] }>("screenlog:status", (s) => setStatus(s));
  const more = () => {
    const before = rows?.[rows.length - 1]?.at_ms;
    settings.moreDictations(before).then(
      (v) => setRows((old) => [...(old ?? []), ...(Array.isArray(v) ? (v as DictationRow[]) : []).filter((d) => !(old ?? []).some((o) => o.id === d.id))]),
      (e) => setLine(`Couldn’t load more. ${errorText(e)}`),
    );
  };
  const openClear = () => {
    setClearing(true);
    setStats(null);
    settings.clearStats<typeof stats>().then(setStats, reportThen("history_clear_stats", () => setStats({ dictations: 0, voice_saved_min: 0, screen_days: 0, screen_saved_min: 0 })));
  };
  const clear = (which: "voice" | "screen") =>
    settings.clearHistory(which).then(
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
                  <Button size="sm" variant="ghost" aria-label="Delete this dictation" onClick={() => settings.deleteDictation(d.id).then(() => setRows((r) => (r ?? []).filter((x) => x.id !== d.id)), (e) => setLine(`Couldn’t delete that. ${errorText(e)}`))}>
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
              <Button size="sm" onClick={() => settings.revealDaylog().catch((e) => setLine(`Couldn’t open the folder. ${errorText(e)}`))}>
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
    settings.recentApps().then((v) => setApps(Array.isArray(v) ? (v as { name: string }[]).filter((a) => typeof a?.name === "string") : []), reportThen("daylog_recent_apps", () => setApps([])));
  }, [picking]);
  // The icons come from the installed applications of the same name.
  const [installed, setInstalled] = useState<Map<string, string>>(new Map());
  const wanted = excluded.length > 0 || picking;
  useEffect(() => {
    if (!wanted) return;
    settings.localApps().then(
      (v) => setInstalled(new Map((Array.isArray(v) ? (v as { name?: unknown; path?: unknown }[]) : []).filter((a) => typeof a?.name === "string" && typeof a?.path === "string").map((a) => [String(a.name).toLowerCase(), String(a.path)]))),
      reportThen("local_apps", () => setInstalled(new Map())),
    );
  }, [wanted]);
  const pathOf = (n: string) => installed.get(n.toLowerCase()) ?? null;
  const has = (n: string) => excluded.some((e) => e.toLowerCase() === n.toLowerCase());
  const shown = (apps ?? []).filter((a) => !has(a.name) && a.name.toLowerCase().includes(filter.toLowerCase()));
  return (
    <div>
      <p className="pt-2 text-[12px] font-semibold text-muted-foreground uppercase">Never log</p>
      <ul>
        {excluded.map((a) => (
          <li key={a} className="flex items-center gap-2 py-1 text-[13px]" data-row>
            <AppIcon name={a} path={pathOf(a)} />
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
              <button key={a.name} type="button" className="flex items-center gap-2 text-left text-[13px] hover:bg-secondary" onClick={() => (ctx.save({ screen_activity_excluded: [...excluded, a.name] }), setPicking(false))}>
                <AppIcon name={a.name} path={pathOf(a.name)} />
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
