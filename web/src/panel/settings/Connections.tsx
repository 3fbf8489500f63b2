// The Connections section: the integration catalogue to connect apps, and the apps on this computer.
import { useEffect, useState } from "react";
import { Button } from "../../kit/Button";
import { errorText } from "../../lib/errors";
import { watchConnect } from "../ask/apps";
import { slugOf, useConnectedApps } from "./ConnectedApps";
import { Empty, signedIn as isSignedIn, type ViewProps } from "../viewKit";
import { parseToolkits, suggestedApps, type CatalogApp } from "./rules";
import { Row } from "./controls";
import { report, reportThen } from "../../lib/report";
import { Lru } from "../../lib/lru";
import * as settings from "./client";
import { AppIcon } from "./AppIcon";

const catalogCache = new Lru<string, CatalogApp[]>(50);

export function Connections({ snapshot }: { snapshot: ViewProps["snapshot"] }) {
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
    void settings.localAppsOpen().then((v) => setLocalOpen(v === true));
  }, []);
  useEffect(() => {
    if (!ok) return;
    settings.mailProbe().then((v) => setProbes((p) => ({ ...p, mail: v?.connected !== false })), report("mail probe"));
    settings.calendarProbe().then((v) => setProbes((p) => ({ ...p, calendar: v?.connected !== false })), report("calendar probe"));
  }, [ok]);
  useEffect(() => {
    if (!ok) return;
    const key = q.trim().toLowerCase();
    const hit = catalogCache.get(key);
    if (hit) return void setApps(hit);
    const t = setTimeout(() => {
      settings.toolkits(key, 40).then(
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
    settings.localApps().then((v) => setLocal(Array.isArray(v) ? (v as { name: string; path: string }[]).filter((a) => typeof a?.name === "string" && typeof a?.path === "string") : []), reportThen("local_apps", () => setLocal([])));
  }, [localOpen, local]);
  if (!ok) return <Empty title="Sign in to Vory" />;
  const connect = (app: CatalogApp) => {
    setOpening(app.id);
    settings.connectApp(app.id)
      .then((r) => {
        if (r?.already_connected) return connected.refresh();
        setStarted(true);
        watchConnect(connected.refresh);
        if (r?.auth_url) return settings.openLink(r.auth_url);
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
          <Button size="sm" onClick={() => settings.openIntegrations().catch(report("open_web"))}>
            Connect
          </Button>
        </Row>
      )}
      {probes.calendar === false && (
        <Row label="Calendar">
          <Button size="sm" onClick={() => settings.openIntegrations().catch(report("open_web"))}>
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
          void settings.setLocalAppsOpen(!localOpen);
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
                <li key={a.path} className="flex items-center gap-2 py-0.5 text-[13px]">
                  <AppIcon name={a.name} path={a.path} />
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
