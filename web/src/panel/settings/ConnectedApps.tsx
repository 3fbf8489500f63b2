// The Account section's connected apps: each can be disconnected (after asking) or reconnected when the
// backend says its sign-in lapsed, and "Add app" searches the integration catalogue to connect another.
import { useEffect, useState, type ReactNode } from "react";
import { Button } from "../../kit/Button";
import { Mark } from "../../kit/Mark";
import { invalidate, useCached } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { connectApp, disconnectApp, fetchConnectedApps, watchConnect } from "../ask/apps";
import type { ConnectedApp } from "../ask/rules";
import { connectedAppsProblem, parseToolkits, type CatalogApp } from "./rules";
import { Lru } from "../../lib/lru";
import * as settings from "./client";

const ADD_FIRST = 12;
const ADD_SEARCHED = 40;

// The same list Ask shows, kept under the same cache key so a change here is seen there.
export function useConnectedApps(enabled = true) {
  return useCached(enabled ? "apps.connected" : null, fetchConnectedApps, { refreshMs: 10 * 60_000 });
}

export const slugOf = (a: ConnectedApp) => (a.key.startsWith("c-") ? a.key.slice(2) : a.key);
const connectRequest = (slug: string): Parameters<typeof connectApp>[0] => (slug === "gmail" || slug === "outlook" ? { app: slug } : { app: "composio", toolkit: slug });

export function ConnectedApps() {
  const apps = useConnectedApps();
  const [asking, setAsking] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [line, setLine] = useState<{ text: string; error?: boolean } | null>(null);
  const [adding, setAdding] = useState(false);
  const refresh = () => {
    invalidate("apps.connected");
    apps.refresh();
  };
  const disconnect = (a: ConnectedApp) => {
    setAsking(null);
    setBusy(a.key);
    disconnectApp(a.raw)
      .then(
        (how) => {
          if (how === "web") setLine({ text: "Opened Vory on the web to finish disconnecting." });
          else {
            setLine(null);
            apps.mutate((old) => ({ apps: (old?.apps ?? []).filter((x) => x.key !== a.key), catalogue: old?.catalogue ?? "on" }));
          }
          refresh();
        },
        (e) => setLine({ text: `Could not disconnect ${a.name}. ${errorText(e)}`, error: true }),
      )
      .finally(() => setBusy(null));
  };
  const connect = (slug: string, key: string) => {
    setBusy(key);
    connectApp(connectRequest(slug))
      .then(
        () => {
          setLine({ text: "Finish in your browser, then come back here." });
          watchConnect(refresh);
        },
        (e) => setLine({ text: errorText(e), error: true }),
      )
      .finally(() => setBusy(null));
  };

  const list = apps.data?.apps ?? [];
  let state: ReactNode = null;
  if (apps.error && !apps.data) {
    const p = connectedAppsProblem(apps.error);
    state = (
      <p className="flex items-center gap-2 text-[12.5px] text-muted-foreground">
        <span>{p.line}</span>
        {p.retry && (
          <Button size="sm" variant="ghost" onClick={refresh}>
            Retry
          </Button>
        )}
      </p>
    );
  } else if (!apps.data) state = <p className="text-[12.5px] text-muted-foreground">Loading…</p>;
  else if (apps.data.catalogue === "off") state = <p className="text-[12.5px] text-muted-foreground">Connected apps aren’t available for this account.</p>;
  else if (apps.data.catalogue === "error")
    state = (
      <p className="flex items-center gap-2 text-[12.5px] text-muted-foreground">
        <span>Couldn’t load connected apps.</span>
        <Button size="sm" variant="ghost" onClick={refresh}>
          Retry
        </Button>
      </p>
    );
  else if (!list.length) state = <p className="text-[12.5px] text-muted-foreground">No apps connected yet.</p>;

  return (
    <section aria-label="Connected apps" className="flex flex-col gap-1 pt-2">
      <h3 className="text-[12px] font-semibold text-muted-foreground uppercase">Connected apps</h3>
      <ul className="flex flex-col">
        {list.map((a) => (
          <li key={a.key} className="flex items-center gap-2 py-1 text-[13px]" data-row>
            <Mark domain={a.domain || null} name={a.name} />
            <span className="min-w-0 flex-1 truncate">{a.name}</span>
            {asking === a.key ? (
              <span className="flex items-center gap-1">
                <span className="text-[12.5px]">{`Disconnect ${a.name}?`}</span>
                <Button size="sm" onClick={() => setAsking(null)}>
                  Cancel
                </Button>
                <Button size="sm" variant="primary" onClick={() => disconnect(a)}>
                  Disconnect
                </Button>
              </span>
            ) : (
              <>
                {a.reconnect && (
                  <>
                    <span className="text-[12px] text-warn">Needs reconnecting</span>
                    <Button size="sm" busy={busy === a.key} onClick={() => connect(slugOf(a), a.key)}>
                      Reconnect
                    </Button>
                  </>
                )}
                <Button size="sm" variant="ghost" aria-label={`Disconnect ${a.name}`} busy={busy === a.key && !a.reconnect} onClick={() => setAsking(a.key)}>
                  Disconnect
                </Button>
              </>
            )}
          </li>
        ))}
      </ul>
      {state}
      {line && <p className={`text-[12.5px] ${line.error ? "text-destructive" : "text-muted-foreground"}`}>{line.text}</p>}
      {apps.data && apps.data.catalogue !== "off" &&
        (adding ? (
          <AddApp have={new Set(list.map(slugOf))} busy={busy} onConnect={(a) => connect(a.id, `add-${a.id}`)} onClose={() => setAdding(false)} />
        ) : (
          <Button size="sm" className="self-start" onClick={() => setAdding(true)}>
            Add app
          </Button>
        ))}
    </section>
  );
}

const found = new Lru<string, CatalogApp[]>(50);

function AddApp({ have, busy, onConnect, onClose }: { have: Set<string>; busy: string | null; onConnect: (a: CatalogApp) => void; onClose: () => void }) {
  const [q, setQ] = useState("");
  const [apps, setApps] = useState<CatalogApp[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const key = q.trim().toLowerCase();
    const hit = found.get(key);
    if (hit) {
      setApps(hit);
      return;
    }
    setApps(null);
    let live = true;
    const t = setTimeout(() => {
      settings.toolkits(key, key ? ADD_SEARCHED : ADD_FIRST).then(
        (v) => {
          const list = parseToolkits(v).slice(0, key ? ADD_SEARCHED : ADD_FIRST);
          found.set(key, list);
          if (!live) return;
          setApps(list);
          setError(null);
        },
        (e) => live && setError(`Couldn’t load apps. ${errorText(e)}`),
      );
    }, 250);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [q]);
  const shown = (apps ?? []).filter((a) => !have.has(a.id.toLowerCase()));
  return (
    <div className="flex flex-col gap-1" onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), onClose())}>
      <input type="search" autoFocus aria-label="Search apps" placeholder="Search apps" value={q} onChange={(e) => setQ(e.target.value)} className="h-8 rounded-sm border border-border bg-background px-2 text-[13px]" />
      {error ? (
        <p className="text-[12.5px] text-destructive">{error}</p>
      ) : apps === null ? (
        <p className="text-[12.5px] text-muted-foreground">Searching…</p>
      ) : !shown.length ? (
        <p className="text-[12.5px] text-muted-foreground">No app matches.</p>
      ) : (
        <ul aria-label="Apps to add" className="flex flex-col">
          {shown.map((a) => (
            <li key={a.id} className="flex items-center gap-2 py-0.5 text-[13px]" data-row>
              <Mark name={a.name} />
              <span className="min-w-0 flex-1 truncate">{a.name}</span>
              <Button size="sm" busy={busy === `add-${a.id}`} onClick={() => onConnect(a)} aria-label={`Connect ${a.name}`}>
                {busy === `add-${a.id}` ? "Opening…" : "Connect"}
              </Button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
