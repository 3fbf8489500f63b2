import { useCallback, useEffect, useRef, useState } from "react";
import { invokeRaw } from "../bridge/primitive";
import { selectionFromDrag, sizeLabel, type Selection } from "./selection";
import { report, reportThen } from "../lib/report";

const DIM = "rgba(0,0,0,0.38)";
const LABEL_FONT = "12px system-ui, sans-serif";

type Point = { x: number; y: number };

export function SelectPage() {
  const [frame, setFrame] = useState<string | null>(null);
  const [drag, setDrag] = useState<{ a: Point; b: Point } | null>(null);
  const done = useRef(false);

  const finish = useCallback((selection: Selection | null) => {
    if (done.current) return;
    done.current = true;
    invokeRaw("capture_select_done", { selection }).catch(report("capture_select_done"));
  }, []);

  useEffect(() => {
    invokeRaw("capture_select_frame").then(
      (src) => (typeof src === "string" && src ? setFrame(src) : finish(null)),
      reportThen("capture_select_frame", () => finish(null)),
    );
  }, [finish]);

  useEffect(() => {
    const whole = () => ({ x: 0, y: 0, w: window.innerWidth, h: window.innerHeight, vw: window.innerWidth, vh: window.innerHeight });
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") finish(null);
      else if (e.key === "Enter") finish(whole());
    };
    const onMenu = (e: MouseEvent) => {
      e.preventDefault();
      finish(null);
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("contextmenu", onMenu);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("contextmenu", onMenu);
    };
  }, [finish]);

  const rect = drag
    ? { x: Math.min(drag.a.x, drag.b.x), y: Math.min(drag.a.y, drag.b.y), w: Math.abs(drag.b.x - drag.a.x), h: Math.abs(drag.b.y - drag.a.y) }
    : null;
  const dpr = window.devicePixelRatio || 1;

  return (
    <div
      style={{ position: "fixed", inset: 0 }}
      onPointerDown={(e) => {
        if (e.button !== 0 || done.current) return;
        e.currentTarget.setPointerCapture(e.pointerId);
        const p = { x: e.clientX, y: e.clientY };
        setDrag({ a: p, b: p });
      }}
      onPointerMove={(e) => {
        if (drag) setDrag({ a: drag.a, b: { x: e.clientX, y: e.clientY } });
      }}
      onPointerUp={(e) => {
        if (!drag) return;
        const sel = selectionFromDrag(drag.a, { x: e.clientX, y: e.clientY }, window.innerWidth, window.innerHeight);
        setDrag(null);
        if (sel) finish(sel);
      }}
    >
      {frame && (
        <img
          src={frame}
          alt=""
          draggable={false}
          onLoad={() => invokeRaw("capture_select_ready").catch(report("capture_select_ready"))}
          style={{ position: "absolute", inset: 0, width: "100%", height: "100%", pointerEvents: "none" }}
        />
      )}
      {rect ? (
        <>
          <div
            style={{
              position: "absolute",
              left: rect.x,
              top: rect.y,
              width: rect.w,
              height: rect.h,
              outline: "1px solid rgba(255,255,255,0.9)",
              boxShadow: `0 0 0 100vmax ${DIM}`,
              pointerEvents: "none",
            }}
          />
          <div
            style={{
              position: "absolute",
              left: rect.x,
              top: rect.y > 28 ? rect.y - 26 : rect.y + rect.h + 6,
              font: LABEL_FONT,
              color: "white",
              background: "rgba(0,0,0,0.7)",
              padding: "2px 6px",
              borderRadius: 4,
              pointerEvents: "none",
              whiteSpace: "nowrap",
            }}
          >
            {sizeLabel(rect.w, rect.h, dpr)}
          </div>
        </>
      ) : (
        <>
          <div style={{ position: "absolute", inset: 0, background: DIM, pointerEvents: "none" }} />
          <div
            style={{
              position: "absolute",
              top: 24,
              left: "50%",
              transform: "translateX(-50%)",
              font: "13px system-ui, sans-serif",
              color: "white",
              background: "rgba(0,0,0,0.7)",
              padding: "6px 12px",
              borderRadius: 8,
              pointerEvents: "none",
              whiteSpace: "nowrap",
            }}
          >
            Drag to select an area · Enter for the whole screen · Esc to cancel
          </div>
        </>
      )}
    </div>
  );
}
