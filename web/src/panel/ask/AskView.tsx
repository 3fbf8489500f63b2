// The Ask view: the chat of the page's store, its composer, history and the empty-state suggestions.
import { History, Plus } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../../kit/Button";
import { Mark } from "../../kit/Mark";
import { useCached } from "../../lib/api";
import { errorText } from "../../lib/errors";
import type { Prefs, PrefsView } from "../../lib/prefs";
import type { RuntimeStatus } from "../../lib/status";
import { useGo } from "../nav";
import { connectApp, fetchConnectedApps, watchConnect } from "./apps";
import type { ChipHost } from "./attachments";
import { Composer } from "./Composer";
import { HistoryList, loadThread } from "./HistoryList";
import { suggestedTasks, windowSuggestions, type Suggestion } from "./prompts";
import type { AskContext, WindowContext } from "./rules";
import { askState, mountAskView, newChat, openThread, sendQuestion, setComposer, stopStreaming, streamingTurn, takeTarget, useAskStore } from "./store";
import { TurnView } from "./TurnView";
import { reportThen } from "../../lib/report";
import * as ask from "./client";

const ORG_SOURCE = "org_knowledge";

export const askChipHost: ChipHost = {
  kind: "ask",
  get: () => askState().composer.chips,
  update: (fn) => setComposer((c) => ({ chips: fn(c.chips) })),
};

export function AskView({ target, focusKey, snapshot }: { target: Record<string, unknown> | null; focusKey: number; snapshot: RuntimeStatus | null }) {
  const store = useAskStore();
  const go = useGo();
  const signedIn = snapshot?.auth?.status === "signed_in";
  const recording = !!snapshot?.recording && snapshot.recording.state !== "idle";
  const [history, setHistory] = useState(false);
  const [windowCtx, setWindowCtx] = useState<WindowContext | null>(null);
  const [include, setInclude] = useState<boolean | null>(null);
  const [prefs, setPrefs] = useState<PrefsView | null>(null);
  const [org, setOrg] = useState(false);
  const [topApps, setTopApps] = useState<string[]>([]);
  const [threadError, setThreadError] = useState<string | null>(null);
  const pendingSend = useRef<{ text: string } | null>(null);
  const apps = useCached("apps.connected", fetchConnectedApps, { refreshMs: 10 * 60_000 });

  useEffect(() => mountAskView(), []);
  useEffect(() => {
    void ask.orgKnowledge().then((v) => setOrg(v === true));
    ask.topApps().then(
      (l) => setTopApps(Array.isArray(l) ? l.filter((x) => typeof x === "string") : []),
      reportThen("ask_top_apps", () => setTopApps([])),
    );
  }, []);

  const readWindow = useCallback(() => {
    ask.prefsGet<PrefsView>().then(
      (v) => {
        setPrefs(v);
        const locked = !!v?.locks && (v.locks as Record<string, unknown>).ask_sees_screen !== undefined && String((v.locks as Record<string, unknown>).ask_sees_screen) !== "false";
        setInclude(locked ? null : v?.prefs?.ask_sees_screen !== false);
      },
      reportThen("prefs_get", () => setInclude(null)),
    );
    ask.windowContext().then(
      (c) => setWindowCtx(c && typeof c === "object" && (c.app || c.title) ? c : null),
      reportThen("ask_context", () => setWindowCtx(null)),
    );
  }, []);
  useEffect(() => {
    readWindow();
    const onFocus = () => {
      readWindow();
      apps.refresh();
    };
    const onVisible = () => !document.hidden && apps.refresh();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [readWindow]);

  const sources = useCallback((extra?: string[]) => {
    const list = [...(extra ?? askState().composer.sources)];
    if (org && !list.includes(ORG_SOURCE)) list.push(ORG_SOURCE);
    return list;
  }, [org]);

  const windowForSend = include === true ? windowCtx : null;

  const send = useCallback(
    (text: string, opts: { message?: string; context?: AskContext | null } = {}) => {
      void sendQuestion({ text, ...opts, sources: sources(), windowCtx: opts.message ? null : windowForSend }, signedIn);
    },
    [sources, windowForSend, signedIn],
  );

  // Navigation targets
  const handled = useRef<Record<string, unknown> | null>(null);
  useEffect(() => {
    if (!target || handled.current === target) return;
    handled.current = target;
    const thread = typeof target.thread === "string" ? target.thread : typeof target.thread_id === "string" ? target.thread_id : null;
    if (thread) {
      void openChat(thread);
      return;
    }
    const draft = takeTarget(target);
    if (draft !== null && target.send === true) pendingSend.current = { text: draft };
  }, [target]);
  useEffect(() => {
    const p = pendingSend.current;
    if (!p || !signedIn || streamingTurn()) return;
    pendingSend.current = null;
    if (askState().composer.text === p.text) send(p.text);
  }, [signedIn, store.turns, send]);

  const openChat = async (id: string) => {
    setHistory(false);
    setThreadError(null);
    if (id === askState().threadId) return;
    try {
      openThread(id, await loadThread(id));
    } catch (err) {
      setThreadError(errorText(err));
    }
  };

  const toggleWindow = (on: boolean) => {
    const old = include;
    setInclude(on);
    const base: Partial<Prefs> = prefs?.prefs ?? {};
    ask.prefsSet({ ...base, ask_sees_screen: on }).then(
      () => setPrefs((p) => (p ? { ...p, prefs: { ...base, ask_sees_screen: on } as Prefs } : p)),
      reportThen("prefs_set", () => setInclude(old)),
    );
  };
  const toggleOrg = (on: boolean) => {
    setOrg(on);
    void ask.setOrgKnowledge(on);
  };

  const c = store.composer;
  const streaming = store.turns.some((t) => t.status === "streaming");
  const meeting = recording || c.context?.kind === "meeting";
  const winSuggestions: Suggestion[] = useMemo(() => (store.turns.length ? [] : windowSuggestions(include ? windowCtx : null, meeting)), [store.turns.length, include, windowCtx, meeting]);
  const tasks = useMemo(() => (store.turns.length || meeting ? [] : suggestedTasks(c.suggestions, false, topApps)), [store.turns.length, meeting, c.suggestions, topApps]);

  const composer = (
    <Composer
      text={c.text}
      onText={(text) => setComposer({ text })}
      context={c.context}
      onClearContext={() => setComposer({ context: null })}
      inThread={store.turns.length > 0}
      chips={c.chips}
      host={askChipHost}
      streaming={streaming}
      onSubmit={() => send(c.text)}
      onStop={stopStreaming}
      windowSuggestions={winSuggestions}
      onSuggestion={(s) => (s.message === s.label ? send(s.label) : send(s.label, { message: s.message }))}
      windowCtx={windowCtx}
      includeWindow={include}
      onToggleWindow={toggleWindow}
      orgKnowledge={org}
      onToggleOrg={toggleOrg}
      apps={apps.data?.apps ?? []}
      onConnectApp={() => go("settings", { section: "connections" })}
      focusKey={focusKey}
      selectKey={c.restored}
    />
  );

  if (history) return <HistoryList current={store.threadId} version={store.historyVersion} onOpen={(id) => void openChat(id)} onBack={() => setHistory(false)} />;

  return (
    <section aria-label="Ask" data-view="ask" className="flex h-full flex-col">
      <div className="flex items-center gap-1 px-3 pt-2">
        <span className="flex-1" />
        <Button variant="ghost" size="sm" icon={<History size={13} aria-hidden />} onClick={() => setHistory(true)}>
          History
        </Button>
        {store.turns.length > 0 && (
          <Button variant="ghost" size="sm" icon={<Plus size={13} aria-hidden />} onClick={() => newChat()}>
            New chat
          </Button>
        )}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-4 py-2" data-turns>
        {threadError && <p role="alert" className="mb-2 text-[13px] text-destructive">{threadError}</p>}
        {store.turns.map((t) => (
          <TurnView
            key={t.id}
            turn={t}
            signedIn={signedIn}
            connected={apps.data?.apps ?? []}
            onContinue={(name) => send(`I've connected ${name}. Please continue.`)}
            onConnect={(toolkit) => connectApp({ app: "composio", toolkit }).then(() => watchConnect(apps.refresh))}
            onRefreshApps={apps.refresh}
            onAnswers={(text) => send(text)}
            go={go}
          />
        ))}
        {store.turns.length === 0 && tasks.length > 0 && (
          <ul aria-label="Suggested tasks" className="mt-2 flex flex-col gap-1">
            {tasks.map((s) => (
              <li key={s.text}>
                <button type="button" data-row onClick={() => send(s.text)} className="flex w-full items-center gap-2 rounded-sm px-2 py-1.5 text-left text-[13px] hover:bg-secondary">
                  {s.app ? <Mark domain={s.domain} name={s.app} size={14} /> : null}
                  <span className="flex-1">{s.text}</span>
                  {s.type && <span className="text-[11.5px] text-muted-foreground">{s.type}</span>}
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
      <div className="px-3 pb-3">{composer}</div>
    </section>
  );
}
