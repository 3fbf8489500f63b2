import { AlertTriangle, Copy, FolderOpen, HardDrive, Lightbulb, Menu as MenuLines, Mic, RefreshCw, Sparkles, Square, Timer, Video } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Mark } from "../kit/Mark";
import { emit, errorMessage, log, useEvent, useNow, usePrefersReducedMotion, useSnapshot } from "../lib/ipc";
import { Markdown } from "../lib/markdown";
import { platformName } from "../lib/naming";
import type { Card } from "../lib/status";
import * as cards from "./client";
import { report } from "../lib/report";
import { WhatsNewCardBody } from "../whatsnew/WhatsNewCard";
import { CardFrame } from "./CardFrame";
import { ariaEyebrow, cardPlatform, cardView, type CardIcon, type CardView, type Content } from "./cardModel";

const MIN_SHOWN_MS = 10_000;
const IDLE_MS = 60_000;
const ENTER_MS = 220;
const EXIT_MS = 160;
const REDUCED_MS = 120;

type Phase = "pre" | "in" | "out";

function icon(kind: CardIcon, card: Card): ReactNode {
  const s = { size: 13, "aria-hidden": true } as const;
  switch (kind) {
    case "timer":
      return <Timer {...s} />;
    case "mic":
      return <Mic {...s} />;
    case "platform": {
      const name = platformName(cardPlatform(card));
      return name ? <Mark name={name} size={14} remote={false} /> : <Video {...s} />;
    }
    case "square":
      return <Square {...s} />;
    case "folder":
      return <FolderOpen {...s} />;
    case "menu":
      return <MenuLines {...s} />;
    case "warning":
      return <AlertTriangle {...s} />;
    case "drive":
      return <HardDrive {...s} />;
    case "update":
      return <RefreshCw {...s} />;
    case "copy":
      return <Copy {...s} />;
    case "bulb":
      return <Lightbulb {...s} />;
    case "whats_new":
      return <Sparkles {...s} />;
    default:
      return null;
  }
}

function ContentView({ content, onDecisions }: { content: Content; onDecisions: () => void }) {
  const line = "line-clamp-2 text-[13.5px] text-muted-foreground";
  switch (content.kind) {
    case "plain":
      return <p className={line}>{content.text}</p>;
    case "label":
      return <p className={line}>{content.text}</p>;
    case "markdown":
      return <Markdown text={content.text} className="text-[13.5px] text-muted-foreground" />;
    case "paragraphs":
      return (
        <div className="flex flex-col gap-1 text-[13.5px] text-muted-foreground">
          {content.lines.map((l, i) => (
            <p key={i}>{l}</p>
          ))}
        </div>
      );
    case "quoted":
      return (
        <div className="text-[13.5px] text-muted-foreground">
          <p className="line-clamp-2">“{content.quote}”</p>
          {content.body && <p className="line-clamp-2">{content.body}</p>}
        </div>
      );
    case "decisions":
      return (
        <>
          {content.markdown && <Markdown text={content.markdown} className="text-[13.5px] text-muted-foreground" />}
          {content.count > 0 && (
            <button type="button" className="self-start text-[13px] font-medium text-primary underline-offset-2 hover:underline" onClick={onDecisions}>
              {content.count === 1 ? "1 decision to review" : `${content.count} decisions to review`}
            </button>
          )}
        </>
      );
    default:
      return null;
  }
}

function DrainBar({ untilMs, totalMs }: { untilMs: number; totalMs: number }) {
  const [width, setWidth] = useState(() => Math.max(0, Math.min(1, (untilMs - Date.now()) / totalMs)));
  const left = Math.max(0, untilMs - Date.now());
  useEffect(() => {
    const id = requestAnimationFrame(() => setWidth(0));
    return () => cancelAnimationFrame(id);
  }, []);
  return (
    <div className="absolute inset-x-0 bottom-0 h-[3px] bg-transparent" aria-hidden>
      <div className="h-full bg-primary" style={{ width: `${width * 100}%`, transition: `width ${left}ms linear` }} />
    </div>
  );
}

export function Cards() {
  const record = useSnapshot();
  const reduced = usePrefersReducedMotion();
  const [shown, setShown] = useState<Card | null>(null);
  // Only a card on show reads the time: with none the hidden page keeps no clock.
  const now = useNow(1000, shown !== null);
  const [phase, setPhase] = useState<Phase>("pre");
  const [aside, setAside] = useState<Set<string>>(() => new Set());
  const [hover, setHover] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const acted = useRef(false);
  const runningRef = useRef(false);
  const appeared = useRef(0);
  const lastTouch = useRef(0);
  const visible = useRef(false);
  const ignoredReported = useRef<string | null>(null);

  const recordCard = record?.card ?? null;
  const current = recordCard && !aside.has(recordCard.id) ? recordCard : null;

  useEvent<unknown>("hover", (h) => {
    setHover(h === true);
    lastTouch.current = Date.now();
  });
  useEvent<unknown>("card:expand", (id) => {
    lastTouch.current = Date.now();
    if (typeof id !== "string") return;
    setAside((s) => {
      if (!s.has(id)) return s;
      const n = new Set(s);
      n.delete(id);
      return n;
    });
  });

  // shown card and phase
  useEffect(() => {
    if (phase === "out") return;
    if (shown && current && shown.id === current.id) {
      if (JSON.stringify(shown) !== JSON.stringify(current)) setShown(current);
      return;
    }
    if (!shown && current) {
      setShown(current);
      setPhase("pre");
      appeared.current = Date.now();
      lastTouch.current = appeared.current;
      setError(null);
      if (!visible.current) {
        visible.current = true;
        cards.setVisible(true).catch(report("cards_visible"));
      }
      return;
    }
    if (shown && (!current || current.id !== shown.id)) {
      const waiting = !!current;
      if (acted.current || aside.has(shown.id) || waiting || (!hover && Date.now() - appeared.current >= MIN_SHOWN_MS)) setPhase("out");
    }
  }, [current, shown, phase, hover, aside, now]);

  const shownId = shown?.id ?? null;
  useEffect(() => {
    if (phase !== "pre" || shownId === null) return;
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => setPhase("in"));
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [phase, shownId]);

  useEffect(() => {
    if (phase !== "out") return;
    const t = setTimeout(() => {
      setShown(null);
      setRunning(false);
      runningRef.current = false;
      acted.current = false;
      setPhase("pre");
    }, reduced ? REDUCED_MS : EXIT_MS);
    return () => clearTimeout(t);
  }, [phase, reduced]);

  // visibility false only after the last card finished its exit and none waits
  useEffect(() => {
    if (!shown && !current && visible.current) {
      visible.current = false;
      cards.setVisible(false).catch(report("cards_visible"));
    }
  }, [shown, current]);

  // idle cards: tips are set aside, suggestions reported as ignored
  useEffect(() => {
    if (!shown || phase !== "in" || hover || runningRef.current) return;
    if (Date.now() - lastTouch.current < IDLE_MS) return;
    if (shown.kind === "tour" || shown.kind === "whats_new") {
      if (aside.has(shown.id)) return;
      setAside((s) => new Set(s).add(shown.id));
      void emit("card:shrunk", { id: shown.id, title: shown.title });
    } else if (shown.kind === "nudge" && shown.tier !== "nudge-done" && !acted.current && ignoredReported.current !== shown.id) {
      acted.current = true;
      ignoredReported.current = shown.id;
      cards.cardAction(shown.id, "ignored").catch((err) => log(`card ignored: ${errorMessage(err)}`));
    }
  }, [now, shown, phase, hover, aside]);

  const act = useCallback(
    async (action: string) => {
      const card = shown;
      if (!card || runningRef.current) return;
      runningRef.current = true;
      setRunning(true);
      setError(null);
      acted.current = true;
      try {
        if (card.tier === "ask-ready" && action === "open") {
          const thread = card.id.includes("::") ? card.id.slice(card.id.indexOf("::") + 2) : card.id;
          cards.openAskThread(thread).catch((err) => log(`ask-ready open: ${errorMessage(err)}`));
        }
        if (card.tier === "translocated" && action === "move") await cards.moveToApplications();
        else if (card.tier === "handsfree-ask") await cards.handsFreeAction(card.id, action);
        else if (card.tier === "tray-hidden" && action === "open_settings") {
          await cards.openMenubarSettings().catch((err) => log(`tray settings: ${errorMessage(err)}`));
          await cards.cardAction(card.id, "dismiss");
        } else await cards.cardAction(card.id, action);
      } catch (err) {
        const msg = errorMessage(err);
        if (msg.includes("That card is gone")) return;
        runningRef.current = false;
        setRunning(false);
        acted.current = false;
        setError(msg.replace(/^Error: /, "") || "Vory couldn’t do that. Try again.");
      }
    },
    [shown],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && shown?.tier === "whats-new") void act("dismiss");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shown, act]);

  // height report
  const rootRef = useRef<HTMLDivElement>(null);
  const lastHeight = useRef(-1);
  useLayoutEffect(() => {
    const el = rootRef.current!;
    const sendHeight = () => {
      const h = Math.ceil(el.getBoundingClientRect().height);
      if (h === lastHeight.current) return;
      lastHeight.current = h;
      cards.setHeight(h).catch(report("cards_height"));
    };
    sendHeight();
    const ro = new ResizeObserver(sendHeight);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const enterMs = reduced ? REDUCED_MS : ENTER_MS;
  const exitMs = reduced ? REDUCED_MS : EXIT_MS;
  const style =
    phase === "in"
      ? { opacity: 1, transform: "none", transition: `opacity ${enterMs}ms var(--ease-pop), transform ${enterMs}ms var(--ease-pop)` }
      : phase === "out"
        ? { opacity: 0, transform: reduced ? "none" : "translateX(6px)", transition: `opacity ${exitMs}ms ease-in, transform ${exitMs}ms ease-in` }
        : { opacity: 0, transform: reduced ? "none" : "translateX(-8px) scale(0.98)" };

  return (
    <div ref={rootRef} className="w-[432px] p-[16px]">
      {shown && (
        <div style={style} data-card-id={shown.id}>
          {shown.tier === "whats-new" ? (
            <WhatsNewCardBody card={shown} busy={running} error={error} onAction={(a) => void act(a)} />
          ) : (
            <CardBox card={shown} view={cardView(shown, now, appeared.current)} busy={running} error={error} onAction={(a) => void act(a)} />
          )}
        </div>
      )}
    </div>
  );
}

function CardBox({ card, view, busy, error, onAction }: { card: Card; view: CardView; busy: boolean; error: string | null; onAction: (id: string) => void }) {
  const openTasks = () => {
    if (!view.taskLink) return;
    cards.openTask(view.taskLink).catch(report("panel_show"));
  };
  const openActivity = () => {
    cards.openActivity().catch(report("panel_show"));
  };
  return (
    <CardFrame
      label={`${ariaEyebrow(card)}: ${view.title}`}
      icon={icon(view.icon, card)}
      eyebrow={view.eyebrow}
      aside={view.aside}
      title={view.title}
      compact={view.compact}
      error={error}
      busy={busy}
      showClose={!!view.close}
      onClose={() => view.close && onAction(view.close.id)}
      primary={view.primary}
      secondary={view.secondary}
      tertiary={view.tertiary}
      primaryLabel={card.tier === "translocated" && busy ? "Moving…" : undefined}
      onAction={onAction}
      footer={view.drain ? <DrainBar untilMs={view.drain.untilMs} totalMs={view.drain.totalMs} /> : null}
    >
      {view.taskLink && (
        <button type="button" className="self-start text-[12.5px] text-primary hover:underline" onClick={openTasks}>
          Open in Tasks
        </button>
      )}
      <ContentView content={view.content} onDecisions={openActivity} />
    </CardFrame>
  );
}
