import { useEffect, useRef, type CSSProperties, type ReactNode } from "react";

// Small looping pictures for the release notes: shapes and a few sample words, hidden from screen readers.

type Size = "large" | "small";

// Without a GPU every change of a demo is a repaint on the CPU, and a running CSS animation keeps the
// engine's frame clock going at the screen's rate even when its steps change far less often. So the demos
// pulse from one page-wide timer instead: every STEP_MS it sets the opacity of the elements whose level
// changed, all the demos on a screen together, and it stops while the page is hidden or shows no demo.
const STEP_MS = 200;
const LOW = 0.55;

// An element that pulses between LOW and full opacity: it waits `delay` seconds, then each half of a
// `duration`-second cycle goes up (or down) in steps of STEP_MS, the end levels included.
const loop = (delay = 0, duration = 2.4) => ({
  "data-pulse": `${Math.round((delay * 1000) / STEP_MS)} ${Math.max(1, Math.round((duration * 500) / STEP_MS))}`,
});

// The opacity of a pulse `step` steps after it started: full during its delay, as the element looks at rest.
function pulseLevel(step: number, delay: number, half: number): number {
  const t = step - delay;
  if (t < 0 || half < 2) return 1;
  const k = t % (2 * half);
  const rise = k < half ? k : 2 * half - 1 - k;
  return Math.round((LOW + ((1 - LOW) * rise) / (half - 1)) * 1000) / 1000;
}

type Pulse = { el: HTMLElement; delay: number; half: number; start: number; shown: number };
const pulses = new Set<Pulse>();
let timer: ReturnType<typeof setInterval> | undefined;
let step = 0;

function paint() {
  for (const p of pulses) {
    const level = pulseLevel(step - p.start, p.delay, p.half);
    if (level !== p.shown) {
      p.el.style.opacity = level === 1 ? "" : String(level);
      p.shown = level;
    }
  }
}

let listening = false;
function runClock() {
  if (!listening) {
    document.addEventListener("visibilitychange", runClock);
    listening = true;
  }
  const wanted = pulses.size > 0 && !document.hidden;
  if (wanted && timer === undefined) {
    timer = setInterval(() => {
      step++;
      paint();
    }, STEP_MS);
  } else if (!wanted && timer !== undefined) {
    clearInterval(timer);
    timer = undefined;
  }
}

function usePulses(demo: string) {
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const mine: Pulse[] = [];
    for (const el of root.current?.querySelectorAll<HTMLElement>("[data-pulse]") ?? []) {
      const [delay, half] = (el.dataset.pulse ?? "").split(" ").map(Number);
      mine.push({ el, delay, half, start: step, shown: 1 });
    }
    if (mine.length === 0) return;
    for (const p of mine) pulses.add(p);
    paint();
    runClock();
    return () => {
      for (const p of mine) pulses.delete(p);
      runClock();
    };
  }, [demo]);
  return root;
}

function Bar({ w, tone = "bg-secondary", h = 8, style }: { w: number | string; tone?: string; h?: number; style?: CSSProperties }) {
  return <span className={`block rounded-full ${tone}`} style={{ width: w, height: h, ...style }} />;
}

function Pill({ children, tone = "bg-accent text-accent-foreground", style }: { children: ReactNode; tone?: string; style?: CSSProperties }) {
  return (
    <span className={`inline-flex items-center rounded-full px-2 py-0.5 text-[10px] font-medium ${tone}`} style={style}>
      {children}
    </span>
  );
}

function Row({ children, ...rest }: { children: ReactNode; "data-pulse"?: string }) {
  return (
    <div className="flex items-center gap-2 rounded-sm border border-border bg-card px-2 py-1.5" {...rest}>
      {children}
    </div>
  );
}

function Rows({ n, words }: { n: number; words?: string[] }) {
  return (
    <>
      {Array.from({ length: n }, (_, i) => (
        <Row key={i} {...loop(i * 0.4)}>
          <span className="h-2.5 w-2.5 rounded-[3px] bg-primary/60" />
          {words?.[i] ? <span className="text-[11px]">{words[i]}</span> : <Bar w={`${70 - i * 12}%`} />}
        </Row>
      ))}
    </>
  );
}

function scene(demo: string, version: string | undefined): ReactNode {
  switch (demo) {
    case "strip-update":
      return (
        <div className="flex flex-col items-center gap-2">
          <Row>
            <span className="text-[11px]">Vory {version || "update"} is ready</span>
            <Pill tone="bg-primary text-primary-foreground">Restart</Pill>
          </Row>
          <div className="relative flex h-7 items-center gap-1 rounded-[9px] border border-border bg-card px-2">
            <span className="h-3 w-3 rounded-[3px] bg-primary" {...loop(0, 1.6)} />
            <Bar w={40} />
          </div>
        </div>
      );
    case "pulse-mail":
      return (
        <>
          <Row>
            <Pill tone="bg-destructive/15 text-destructive">Critical</Pill>
            <span className="text-[11px]">Contract renewal</span>
          </Row>
          <Row {...loop(0.4)}>
            <span className="text-[11px] text-muted-foreground">Draft: Thanks, signing today.</span>
            <Pill tone="bg-primary text-primary-foreground">Send</Pill>
          </Row>
        </>
      );
    case "pills":
      return ["Launch plan", "Invoice", "Hiring loop"].map((w, i) => (
        <Row key={w} {...loop(i * 0.4)}>
          <span className="flex-1 text-[11px]">{w}</span>
          <Pill>{["High", "Med", "Low"][i]}</Pill>
          <Pill tone="bg-secondary text-muted-foreground">{["Fri", "Mon", "Jun 4"][i]}</Pill>
          <Pill tone="bg-secondary text-muted-foreground">{["Ana", "Li", "Sam"][i]}</Pill>
        </Row>
      ));
    case "day":
    case "calendar":
    case "board":
      return (
        <div className="grid grid-cols-3 gap-1.5">
          {[0, 1, 2].map((c) => (
            <div key={c} className="flex flex-col gap-1.5 rounded-sm bg-secondary p-1.5">
              {Array.from({ length: 2 + (c % 2) }, (_, i) => (
                <span key={i} className="block h-4 rounded-xs bg-card" {...loop(c * 0.4 + i * 0.2)} />
              ))}
            </div>
          ))}
        </div>
      );
    case "answers":
      return <Rows n={4} words={["12 × 18 = 216", "€40 = $43.60", "3 pm London = 10 am NY", "Berlin 18°, clear"]} />;
    case "apps":
      return <Rows n={3} words={["Slack · Connected", "GitHub · Connected", "Next: review the open PR"]} />;
    case "notes-live":
    case "mail-tabs":
      return (
        <>
          <div className="flex gap-1">
            {(demo === "notes-live" ? ["Summary", "My notes", "Transcript"] : ["Waiting", "Replied", "Done"]).map((t, i) => (
              <Pill key={t} tone={i === 0 ? "bg-primary text-primary-foreground" : "bg-secondary text-muted-foreground"}>
                {t}
              </Pill>
            ))}
          </div>
          <Rows n={3} />
        </>
      );
    case "dictation":
      return (
        <Row>
          <span className="text-[11px]">Sounds good, see you at three</span>
          <span className="h-3 w-0.5 bg-primary" {...loop(0, 1.2)} />
        </Row>
      );
    case "keys":
      return (
        <>
          <Row>
            <Pill tone="bg-secondary text-muted-foreground">⌘K</Pill>
            <span className="text-[11px]">budget</span>
          </Row>
          <Rows n={3} words={["File · budget.xlsx", "Meeting · Budget review", "Clip · budget link"]} />
        </>
      );
    case "strip-menu":
      return <Rows n={3} words={["Start meeting note", "Edit icon layout", "Quit Vory"]} />;
    case "pulse":
      return <Rows n={3} words={["Approve the offer?", "Reply to Dana", "Move the 1:1?"]} />;
    case "heatmap":
      return (
        <div className="grid grid-cols-[repeat(14,minmax(0,1fr))] gap-[3px]">
          {Array.from({ length: 58 }, (_, i) => (
            <span
              key={i}
              className="aspect-square rounded-[2px] bg-primary"
              style={{
                opacity: [0.12, 0.3, 0.5, 0.75, 1][(i * 7 + 3) % 5],
                animation: `vory-fade-in 0.3s ease-out ${45 * (i % 14) + 30 * Math.floor(i / 14)}ms both`,
              }}
            />
          ))}
        </div>
      );
    default:
      return null;
  }
}

export function Demo({ demo, size, version }: { demo: string; size: Size; version?: string }) {
  const root = usePulses(demo);
  return (
    <div
      ref={root}
      aria-hidden
      data-demo={demo}
      className={`flex flex-col justify-center gap-1.5 overflow-hidden rounded-md bg-background ${size === "large" ? "min-h-[300px] flex-1 p-5" : "h-[120px] p-2.5 text-[10px]"}`}
    >
      {scene(demo, version)}
    </div>
  );
}
