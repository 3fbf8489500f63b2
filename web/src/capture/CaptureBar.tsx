import { ScanLine, Video } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorMessage, useEvent } from "../lib/ipc";
import { isScreenPermissionMessage } from "../strip/stripModel";
import { captureChoices, isUserRefusal, NO_CAPABILITIES, type Capabilities, type ChoiceId } from "./choices";
import * as bar from "./client";
import { startWebRecording, stopWebRecording } from "./webRecording";
import { report, reportThen } from "../lib/report";

const HIDE_BEFORE_CAPTURE_MS = 180;
const BLUR_GRACE_MS = 400;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function CaptureBar() {
  const [caps, setCaps] = useState<Capabilities | null>(null);
  const [selected, setSelected] = useState(0);
  const [message, setMessage] = useState<string | null>(null);
  const shownAt = useRef(performance.now());
  const carrying = useRef(false);
  const messageFromChoice = useRef(false);

  const query = useCallback(() => {
    bar.capabilities().then(
      (c) => setCaps(c ?? NO_CAPABILITIES),
      reportThen("capture_capabilities", () => setCaps(NO_CAPABILITIES)),
    );
  }, []);
  useEffect(query, [query]);

  const hide = () => bar.hideBar().catch(report("capture_bar_hide"));

  useEvent("capture:shown", () => {
    shownAt.current = performance.now();
    setSelected(0);
    if (messageFromChoice.current) messageFromChoice.current = false;
    else setMessage(null);
    query();
  });
  useEvent("capture:video-stop", () => stopWebRecording());

  const choices = captureChoices(caps);

  const carryOut = useCallback(
    async (id: ChoiceId) => {
      if (carrying.current) return;
      carrying.current = true;
      try {
        if (id === "video" && caps?.video_in_webview) {
          try {
            await startWebRecording();
            await hide();
          } catch (err) {
            if (!isUserRefusal(err)) setMessage(errorMessage(err) || "Couldn’t start recording the screen.");
          }
          return;
        }
        await hide();
        await sleep(HIDE_BEFORE_CAPTURE_MS);
        try {
          await bar.capture(id);
        } catch (err) {
          const msg = errorMessage(err);
          setMessage(msg || (id === "shot" ? "Couldn’t take the screenshot." : "Couldn’t start recording the screen."));
          messageFromChoice.current = true;
          bar.showBar().catch(report("capture_bar_show"));
        }
      } finally {
        carrying.current = false;
      }
    },
    [caps],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        void hide();
        return;
      }
      if (!choices.length) return;
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const step = e.key === "ArrowDown" ? 1 : -1;
        setSelected((s) => (s + step + choices.length) % choices.length);
      } else if (e.key === "Enter") {
        e.preventDefault();
        const c = choices[Math.min(selected, choices.length - 1)];
        if (c) void carryOut(c.id);
      }
    };
    const onBlur = () => {
      if (performance.now() - shownAt.current < BLUR_GRACE_MS || carrying.current) return;
      void hide();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("blur", onBlur);
    };
  }, [choices, selected, carryOut]);

  if (!caps) return null;
  return (
    <div className="p-6">
      <div className="rounded-[14px] border border-border bg-card p-1.5 shadow-xl" role="menu" aria-label="Capture">
        {choices.map((c, i) => (
          <button
            key={c.id}
            type="button"
            role="menuitem"
            onPointerEnter={() => setSelected(i)}
            onClick={() => void carryOut(c.id)}
            className={`flex h-11 w-full items-center gap-2.5 rounded-[10px] px-3 text-left text-[14px] font-medium ${selected === i ? "bg-secondary" : ""}`}
          >
            {c.id === "shot" ? <ScanLine size={16} aria-hidden /> : <Video size={16} aria-hidden />}
            <span className="flex-1">{c.label}</span>
            {i === 0 && <kbd className="capture-kbd">↵</kbd>}
          </button>
        ))}
        {!choices.length && !message && <p className="px-3 pb-1.5 pt-2 text-[12px] text-muted-foreground">Capture isn’t available on this computer yet.</p>}
        {message && (
          <div role="alert" className="px-3 pb-1.5 pt-2 text-[12px] text-muted-foreground">
            <p>{message}</p>
            {isScreenPermissionMessage(message) && (
              <button
                type="button"
                className="mt-1.5 rounded-sm bg-primary px-2 py-1 font-medium text-primary-foreground"
                onClick={() => bar.openScreenRecordingSettings().catch(report("open_privacy_settings"))}
              >
                Open Settings
              </button>
            )}
          </div>
        )}
      </div>
    </div>
  );
}
