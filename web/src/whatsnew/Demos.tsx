import type { CSSProperties, ReactNode } from "react";

// Small looping pictures for the release notes: shapes and a few sample words, hidden from screen readers.

type Size = "large" | "small";

// Without a GPU every change of a demo is a repaint of the page on the CPU, so the pulses move in steps of
// STEP seconds, and every delay and half-period is a whole number of steps: all the demos on a screen
// change together, five times a second, instead of each at the screen's rate.
const STEP = 0.2;
const loop = (delay = 0, duration = 2.4): CSSProperties => ({
  animation: `vory-shimmer ${duration}s steps(${Math.max(1, Math.round(duration / 2 / STEP))}, jump-none) ${Math.round(delay / STEP) * STEP}s infinite`,
});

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

function Row({ children, style }: { children: ReactNode; style?: CSSProperties }) {
  return (
    <div className="flex items-center gap-2 rounded-sm border border-border bg-card px-2 py-1.5" style={style}>
      {children}
    </div>
  );
}

function Rows({ n, words }: { n: number; words?: string[] }) {
  return (
    <>
      {Array.from({ length: n }, (_, i) => (
        <Row key={i} style={loop(i * 0.4)}>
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
            <span className="h-3 w-3 rounded-[3px] bg-primary" style={loop(0, 1.6)} />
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
          <Row style={loop(0.4)}>
            <span className="text-[11px] text-muted-foreground">Draft: Thanks, signing today.</span>
            <Pill tone="bg-primary text-primary-foreground">Send</Pill>
          </Row>
        </>
      );
    case "pills":
      return ["Launch plan", "Invoice", "Hiring loop"].map((w, i) => (
        <Row key={w} style={loop(i * 0.4)}>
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
                <span key={i} className="block h-4 rounded-xs bg-card" style={loop(c * 0.4 + i * 0.2)} />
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
          <span className="h-3 w-0.5 bg-primary" style={loop(0, 1.2)} />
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
  return (
    <div
      aria-hidden
      data-demo={demo}
      className={`flex flex-col justify-center gap-1.5 overflow-hidden rounded-md bg-background ${size === "large" ? "min-h-[300px] flex-1 p-5" : "h-[120px] p-2.5 text-[10px]"}`}
    >
      {scene(demo, version)}
    </div>
  );
}
