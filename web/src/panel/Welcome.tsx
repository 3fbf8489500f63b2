import { ArrowLeft, Check, Languages as LanguagesIcon } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Button, IconButton, Skeleton } from "../kit/Button";
import { Mark } from "../kit/Mark";
import { errorText } from "../lib/errors";
import type { RuntimeStatus } from "../lib/status";
import { LevelMeter } from "../strip/SoundBars";
import { acceleratorLabel, dictationKeyLabel, isMac, modifierNames } from "../lib/keys";
import { Demo } from "../whatsnew/Demos";
import { pendingRecord, type PendingRecord } from "../whatsnew/notes";
import { DictationLanguages, MeetingLanguages, ModelRow, languageName, meetingLanguageNames, useModelDownload, usePrefs, useSpeechCatalog } from "./speech";
import * as welcome from "./welcomeClient";
import { clampStep, isDictatedGrowth, modelSizeMb, practiceAfterGrowth, welcomeStepFrom, WELCOME_STEPS, type PracticeState } from "./welcomeRules";
import { report, reportThen } from "../lib/report";

const HANDOFF_POLL_MS = 3000;
const NOTHING_YET_MS = 6000;
const PERMISSION_POLL_MS = 1500;
const AUTO_ADVANCE_MS = 900;

interface Primary {
  label: string;
  disabled?: boolean;
  busy?: boolean;
  done?: boolean;
  onClick: () => void;
}

interface FrameProps {
  index: number;
  count: number;
  onBack?: () => void;
  title: string;
  lead?: string | null;
  children?: ReactNode;
  primary?: Primary | null;
  ghost?: { label: string; onClick: () => void } | null;
  onLanguages?: () => void;
  onEscape?: () => void;
}

function StepFrame({ index, count, onBack, title, lead, children, primary, ghost, onLanguages, onEscape }: FrameProps) {
  const primaryRef = useRef(primary);
  primaryRef.current = primary;
  const escRef = useRef(onEscape ?? onBack);
  escRef.current = onEscape ?? onBack;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const a = document.activeElement;
      if (e.key === "Enter") {
        if (a && ["TEXTAREA", "INPUT", "BUTTON", "SELECT"].includes(a.tagName)) return;
        const p = primaryRef.current;
        if (p && !p.disabled && !p.busy) {
          e.preventDefault();
          p.onClick();
        }
      } else if (e.key === "Escape" && escRef.current) {
        e.preventDefault();
        escRef.current();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div className="flex h-full flex-col">
      <div className="flex h-12 shrink-0 items-center px-3">
        <span className="w-8">
          {onBack && (
            <IconButton label="Back" onClick={onBack}>
              <ArrowLeft size={15} aria-hidden />
            </IconButton>
          )}
        </span>
        <div className="flex flex-1 justify-center gap-1.5" role="img" aria-label={`Step ${index + 1} of ${count}`}>
          {Array.from({ length: count }, (_, i) => (
            <span key={i} className={`h-1.5 rounded-full ${i === index ? "w-5 bg-primary" : i < index ? "w-1.5 bg-primary/40" : "w-1.5 bg-border"}`} />
          ))}
        </div>
        <span className="flex w-8 justify-end">
          {onLanguages && (
            <IconButton label="Languages you speak" onClick={onLanguages}>
              <LanguagesIcon size={15} aria-hidden />
            </IconButton>
          )}
        </span>
      </div>
      <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto px-6 pb-2 pt-2">
        <h1 className="text-[28px] font-semibold leading-tight tracking-[-0.015em]">{title}</h1>
        {lead && <p className="text-[14px] text-muted-foreground">{lead}</p>}
        {children}
      </div>
      <div className="flex shrink-0 flex-col gap-1.5 px-6 pb-6 pt-3">
        {primary && (
          <Button variant="primary" size="lg" disabled={primary.disabled} busy={primary.busy} done={primary.done} onClick={primary.onClick}>
            {primary.label}
          </Button>
        )}
        {ghost && (
          <Button variant="ghost" size="lg" onClick={ghost.onClick}>
            {ghost.label}
          </Button>
        )}
      </div>
    </div>
  );
}

export function Welcome({ snapshot, onFinish, onLanguages }: { snapshot: RuntimeStatus | null; onFinish: (view?: string) => void; onLanguages: () => void }) {
  const [pending, setPending] = useState<PendingRecord | null | undefined>(undefined);
  const [step, setStepState] = useState<number | undefined>(undefined);

  useEffect(() => {
    welcome.pendingWhatsNew().then(
      (raw) => {
        if (typeof raw !== "string" || raw === "") return setPending(null);
        welcome.clearPendingWhatsNew().catch(report("kv_set"));
        const rec = pendingRecord(raw);
        if (!rec) {
          setPending(null);
          onFinish("ask");
          welcome.hidePanel().catch(report("panel_hide"));
          return;
        }
        setPending(rec);
      },
      reportThen("kv_get", () => setPending(null)),
    );
    welcome.welcomeStep().then((v) => setStepState(welcomeStepFrom(v)));
    // The tour reads its start once, when it opens; a new onFinish from the panel must not start it again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const setStep = useCallback((n: number) => {
    const s = clampStep(n);
    setStepState(s);
    void welcome.storeWelcomeStep(s);
  }, []);

  const status = snapshot?.auth?.status;
  useEffect(() => {
    if (status === "signed_out" && step !== undefined && step > 0) setStep(0);
  }, [status, step, setStep]);

  if (pending) {
    return (
      <WhatsNewScreens
        record={pending}
        onClose={() => {
          welcome.markWhatsNewSeen(pending.version).catch(report("kv_set"));
          onFinish("ask");
          welcome.hidePanel().catch(report("panel_hide"));
        }}
      />
    );
  }
  if (pending === undefined || step === undefined) {
    return (
      <div className="flex flex-col">
        <div className="h-12" />
        <Skeleton rows={3} className="px-6" />
      </div>
    );
  }

  const next = () => setStep(step + 1);
  const back = step > 0 ? () => setStep(step - 1) : undefined;
  const common = { index: step, count: WELCOME_STEPS, onBack: back };
  switch (step) {
    case 0:
      return <SignInStep frame={common} snapshot={snapshot} onNext={next} onLanguages={status === "signed_in" ? onLanguages : undefined} />;
    case 1:
      return <PermissionsStep frame={common} onNext={next} />;
    case 2:
      return <SpeechStep frame={common} snapshot={snapshot} onNext={next} />;
    case 3:
      return <PracticeStep frame={common} snapshot={snapshot} onNext={next} />;
    default:
      return (
        <DoneStep
          frame={common}
          snapshot={snapshot}
          onDone={() => {
            void welcome.storeWelcomeStep(0);
            onFinish();
          }}
        />
      );
  }
}

type Common = { index: number; count: number; onBack?: () => void };

function SignInStep({ frame, snapshot, onNext, onLanguages }: { frame: Common; snapshot: RuntimeStatus | null; onNext: () => void; onLanguages?: () => void }) {
  const status = snapshot?.auth?.status;
  const [waiting, setWaiting] = useState(false);
  const [failed, setFailed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [olderApp, setOlderApp] = useState(false);
  const [nothingYet, setNothingYet] = useState(false);
  const lastStatus = useRef(status);

  useEffect(() => {
    if (lastStatus.current === "validating" && status === "signed_out") {
      setWaiting(false);
      setFailed(true);
    }
    lastStatus.current = status;
  }, [status]);

  useEffect(() => {
    if (!waiting) {
      setOlderApp(false);
      setNothingYet(false);
      return;
    }
    const poll = () =>
      welcome.handoffStatus().then(
        (h) => setOlderApp(h?.loopback === false),
        report("handoff_status"),
      );
    void poll();
    const t = setInterval(poll, HANDOFF_POLL_MS);
    const n = setTimeout(() => setNothingYet(true), NOTHING_YET_MS);
    return () => {
      clearInterval(t);
      clearTimeout(n);
    };
  }, [waiting]);

  const signIn = () => {
    setError(null);
    setFailed(false);
    setWaiting(true);
    welcome.signIn().catch((err) => {
      setWaiting(false);
      setError(errorText(err));
    });
  };

  if (status === "signed_in") {
    const user = snapshot?.auth?.user;
    const email = user?.email ?? null;
    const domain = email && email.includes("@") ? email.slice(email.indexOf("@") + 1) : null;
    const connected = snapshot?.calendar?.connected;
    return (
      <StepFrame {...frame} title="You’re signed in" onLanguages={onLanguages} primary={{ label: "Continue", onClick: onNext }}>
        <div className="flex items-center gap-3">
          <Mark domain={domain} size={28} />
          <div className="flex flex-col">
            <span className="text-[14px] font-medium">{user?.name || email || "Your Vory account"}</span>
            {user?.name && email && <span className="text-[12.5px] text-muted-foreground">{email}</span>}
          </div>
        </div>
        {connected === undefined || connected === null ? (
          <p className="text-[13.5px] text-muted-foreground" data-calendar-pending>
            Checking your calendar…
          </p>
        ) : connected ? (
          <p className="text-[13.5px] text-ok">Calendar connected</p>
        ) : (
          <div className="flex items-center gap-3 text-[13.5px]">
            <span>Calendar not connected</span>
            <Button size="sm" onClick={() => welcome.openWeb("/integrations").catch(report("open_web"))}>
              Connect calendar in Vory
            </Button>
          </div>
        )}
      </StepFrame>
    );
  }

  const busy = (waiting || status === "validating") && !failed;
  return (
    <StepFrame {...frame} title="Sign in to Vory" primary={{ label: busy ? "Waiting for the browser" : "Sign in", busy, onClick: signIn }}>
      {error && (
        <div role="alert" className="flex flex-col gap-1">
          <p className="text-[14px] font-semibold">Couldn’t open the browser</p>
          <p className="text-[13px] text-muted-foreground">{error}</p>
        </div>
      )}
      {waiting && olderApp && <p className="text-[13px] text-muted-foreground">The older Vory app is open and is taking the sign-in. Quit it from its tray icon, then open the page again.</p>}
      {waiting && nothingYet && (
        <p className="text-[13px] text-muted-foreground">
          Nothing yet?{" "}
          <button type="button" className="text-primary hover:underline" onClick={signIn}>
            Open the page again
          </button>
        </p>
      )}
      {failed && <p className="text-[13px] text-destructive">That sign-in didn’t go through. Try again.</p>}
      {status === "offline" && !error && <p className="text-[13px] text-muted-foreground">You’re offline.</p>}
    </StepFrame>
  );
}

type PermStatus = Record<string, string>;

function PermissionsStep({ frame, onNext }: { frame: Common; onNext: () => void }) {
  const [perm, setPerm] = useState<PermStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const read = useCallback(() => {
    welcome.permissionsStatus<PermStatus>().then((p) => setPerm(p ?? {}), report("permissions_status"));
  }, []);
  useEffect(() => {
    read();
    const t = setInterval(read, PERMISSION_POLL_MS);
    window.addEventListener("focus", read);
    return () => {
      clearInterval(t);
      window.removeEventListener("focus", read);
    };
  }, [read]);

  const rows: { id: string; label: string; request: welcome.PermissionRequest | null }[] = [{ id: "microphone", label: "Microphone", request: "request_microphone" }];
  if (isMac()) {
    rows.push({ id: "accessibility", label: "Accessibility", request: "request_accessibility" });
    rows.push({ id: "screen_recording", label: "Screen recording", request: null });
  }

  const ask = async (row: (typeof rows)[number]) => {
    setError(null);
    const s = perm?.[row.id];
    try {
      if (s === "undetermined" && row.request) await welcome.requestPermission(row.request);
      else await welcome.openPrivacySettings(row.id);
    } catch (err) {
      setError(errorText(err));
    }
    read();
  };

  const mic = perm?.microphone;
  return (
    <StepFrame {...frame} title="Allow what Vory needs" primary={{ label: "Continue", disabled: mic !== "granted", onClick: onNext }}>
      <div className="flex flex-col gap-2">
        {rows.map((r) => {
          const s = perm?.[r.id];
          return (
            <div key={r.id} className="flex h-11 items-center gap-3 rounded-sm border border-border px-3" data-row>
              <span className="flex-1 text-[13.5px] font-medium">{r.label}</span>
              {s === undefined ? null : s === "granted" ? (
                <span className="text-[13px] text-ok">Allowed</span>
              ) : (
                <Button size="sm" onClick={() => void ask(r)}>
                  {s === "undetermined" && r.request ? "Allow" : "Open Settings"}
                </Button>
              )}
            </div>
          );
        })}
      </div>
      {error && (
        <p role="alert" className="text-[13px] text-destructive">
          {error}
        </p>
      )}
      {mic === "denied" && <p className="text-[13px] text-muted-foreground">Microphone is off, so Vory can’t hear you. Turn it on in System Settings.</p>}
      {mic === "undetermined" && <p className="text-[13px] text-muted-foreground">Microphone is needed to continue.</p>}
    </StepFrame>
  );
}

function SpeechStep({ frame, snapshot, onNext }: { frame: Common; snapshot: RuntimeStatus | null; onNext: () => void }) {
  const { catalog, reload } = useSpeechCatalog();
  const { download, error: downloadError } = useModelDownload(reload);
  const { prefs, save } = usePrefs();
  const [showMeetings, setShowMeetings] = useState(false);
  const downloadedFor = useRef<string | null>(null);
  const m = catalog?.model;
  const state = m?.state;
  const selected = prefs?.dictation_language ?? catalog?.dictation?.selected ?? "en";
  const options = catalog?.dictation?.options ?? [];

  useEffect(() => {
    if (state !== "missing" || downloadedFor.current === selected) return;
    downloadedFor.current = selected;
    download();
  }, [state, selected, download]);

  useEffect(() => {
    if (!(state === "ready" && m?.loaded && options.length <= 1)) return;
    const t = setTimeout(onNext, AUTO_ADVANCE_MS);
    return () => clearTimeout(t);
  }, [state, m?.loaded, options.length, onNext]);

  const title = state === "ready" ? "Speech model ready" : state === "failed" ? "The download stopped" : "Getting dictation ready";
  const lead = !catalog || !m || state === "unavailable" ? null : `${languageName(catalog, selected)} dictation runs on this computer. It needs a one-time ${modelSizeMb(m.required_bytes)} MB download.`;
  const settled = !catalog || !m || state === "ready" || state === "unavailable";
  const primary: Primary | null = settled || catalog === null
    ? { label: "Continue", done: state === "ready", onClick: onNext, disabled: catalog === null }
    : state === "downloading"
      ? { label: "Downloading…", busy: true, disabled: true, onClick: onNext }
      : null;
  const ghost = !settled && snapshot?.auth?.status === "signed_in" ? { label: "Use online dictation for now", onClick: onNext } : null;
  const saveAndReload = async (c: Parameters<typeof save>[0]) => {
    await save(c);
    reload();
  };

  return (
    <StepFrame {...frame} title={title} lead={lead} primary={primary} ghost={ghost}>
      {!catalog ? (
        <Skeleton rows={2} />
      ) : (
        <>
          <ModelRow catalog={catalog} onDownload={download} error={downloadError} />
          {state !== "ready" && state !== "unavailable" && <p className="text-[13px] text-muted-foreground">Worth the wait: your voice never leaves this computer, it works offline, and words land as fast as you speak.</p>}
          {options.length > 1 && prefs && <DictationLanguages catalog={catalog} prefs={prefs} save={saveAndReload} explain={false} />}
          <button type="button" className="self-start text-[13px] text-primary hover:underline" onClick={() => setShowMeetings((v) => !v)}>
            {showMeetings ? "Hide meeting languages" : `Meeting languages: ${meetingLanguageNames(catalog, prefs?.meeting_languages)}`}
          </button>
          {showMeetings && prefs && <MeetingLanguages catalog={catalog} prefs={prefs} save={save} />}
        </>
      )}
    </StepFrame>
  );
}

function Keyboard({ keyId, active }: { keyId: string; active: boolean }) {
  const names = modifierNames();
  const keys: { id: string; label: string; wide?: boolean }[] = [
    { id: "left_ctrl", label: names.ctrl },
    { id: "left_alt", label: names.alt },
    { id: "left_meta", label: names.meta },
    { id: "space", label: "", wide: true },
    { id: "right_meta", label: names.meta },
    { id: "right_option", label: names.alt },
  ];
  if (keyId === "right_ctrl") keys.push({ id: "right_ctrl", label: names.ctrl });
  return (
    <div role="img" aria-label="Keyboard" className="flex gap-1">
      {keys.map((k) => {
        const mine = k.id === keyId;
        return (
          <span
            key={k.id}
            className={`flex h-9 items-end rounded-sm border px-1.5 pb-1 text-[11px] ${k.wide ? "flex-[4]" : "flex-1"} ${mine ? "border-primary ring-1 ring-primary" : "border-border"} ${mine && active ? "bg-primary text-primary-foreground" : "bg-background text-muted-foreground"}`}
          >
            {k.label}
          </span>
        );
      })}
    </div>
  );
}

function PracticeStep({ frame, snapshot, onNext }: { frame: Common; snapshot: RuntimeStatus | null; onNext: () => void }) {
  const { catalog } = useSpeechCatalog();
  const { prefs } = usePrefs();
  const d = snapshot?.dictation;
  const keyId = snapshot?.shortcuts?.dictation_key || "left_ctrl";
  const keyName = dictationKeyLabel(keyId) ?? "the dictation key";
  const lang = prefs?.dictation_language;
  const langName = lang && lang !== "en" ? languageName(catalog, lang) : "";
  const [text, setText] = useState("");
  const [p, setP] = useState<PracticeState>({ stage: 0, sawLock: false, hint: false });
  const field = useRef<HTMLTextAreaElement>(null);
  const listening = d?.state === "listening";
  const locked = listening && d?.mode === "locked";

  useEffect(() => {
    if (locked && p.stage === 1 && !p.sawLock) setP((s) => ({ ...s, sawLock: true }));
  }, [locked, p.stage, p.sawLock]);

  useEffect(() => {
    field.current?.focus();
    const f = () => field.current?.focus();
    window.addEventListener("focus", f);
    return () => window.removeEventListener("focus", f);
  }, []);

  const titles = ["Hold to dictate", "Double-tap to lock", "That’s dictation"];
  const leads = [`Hold ${keyName} and speak${langName ? ` in ${langName}` : ""}, then let go.`, `Double-tap ${keyName}, speak, then tap it once to finish.`, null];

  let line: { text: string; bad?: boolean } | null = null;
  if (!listening) {
    const modelReady = d?.model === "ready";
    if (p.hint) line = { text: `That was a hold. Double-tap ${keyName} to lock.` };
    else if (d?.state === "inserting") line = { text: "Typing" };
    else if (d?.state === "transcribing") line = { text: "Transcribing" };
    else if (!modelReady && snapshot?.auth?.status === "signed_in")
      line = { text: `Online for now, until the speech model finishes${d?.model === "downloading" ? ` (${Math.floor((d?.model_progress ?? 0) * 100)}%)` : ""}` };
    else if (d?.needs_accessibility) line = { text: "Allow Accessibility in System Settings so the key works." };
    else if (p.stage < 2 && d?.last_outcome === "copied") line = { text: "It went to the clipboard. Click the box, then try again." };
    else if (p.stage < 2 && d?.last_outcome === "empty") line = { text: "Didn’t catch that, try again." };
    else if (p.stage < 2 && d?.last_outcome === "error") line = { text: "Dictation failed, try again.", bad: true };
  }

  return (
    <StepFrame
      {...frame}
      title={titles[p.stage]}
      lead={leads[p.stage]}
      primary={p.stage === 2 ? { label: "Continue", done: true, onClick: onNext } : null}
      ghost={p.stage < 2 ? { label: "Skip", onClick: onNext } : null}
    >
      <Keyboard keyId={keyId} active={listening} />
      <div className="flex flex-col rounded-sm border border-border bg-background">
        <textarea
          ref={field}
          rows={4}
          aria-label="Practice field"
          placeholder="Your words appear here"
          value={text}
          onChange={(e) => {
            const next = e.target.value;
            if (isDictatedGrowth(text, next)) setP((s) => practiceAfterGrowth(s));
            setText(next);
          }}
          className="resize-none bg-transparent p-2.5 text-[14px] outline-none"
        />
        <div className="flex min-h-8 items-center gap-2 border-t border-border px-2.5 text-[12.5px] text-muted-foreground">
          {listening ? (
            <>
              <LevelMeter width={11 * 5} height={16} />
              {locked && <span className="rounded-full bg-accent px-2 py-0.5 text-accent-foreground">{`Tap ${keyName} to stop`}</span>}
            </>
          ) : (
            line && <span className={line.bad ? "text-destructive" : ""}>{line.text}</span>
          )}
        </div>
      </div>
      {d?.needs_accessibility && !listening && (
        <button type="button" className="self-start text-[13px] text-primary hover:underline" onClick={() => welcome.openPrivacySettings("accessibility").catch(report("open_privacy_settings"))}>
          Open Accessibility settings
        </button>
      )}
    </StepFrame>
  );
}

function DoneStep({ frame, snapshot, onDone }: { frame: Common; snapshot: RuntimeStatus | null; onDone: () => void }) {
  const keys = acceleratorLabel(snapshot?.shortcuts?.capture_shortcut || "Control+Shift+S");
  const caps = keys ? (isMac() ? Array.from(keys) : keys.split("+")) : [];
  const items: { title: string; line?: string; keys?: string[] }[] = [
    { title: "Notes" },
    { title: "Tasks" },
    { title: "Mail" },
    { title: "Screenshots and recording", keys: caps },
    { title: "Activity", line: "Tracks your work and keeps it to yourself" },
  ];
  return (
    <StepFrame {...frame} title="You’re set" primary={{ label: "Done", onClick: onDone }}>
      <ul className="flex flex-col gap-2">
        {items.map((it) => (
          <li key={it.title} className="flex items-center gap-2.5 text-[14px]">
            <Check size={15} className="text-ok" aria-hidden />
            <span className="flex-1">
              {it.title}
              {it.line && <span className="block text-[12.5px] text-muted-foreground">{it.line}</span>}
            </span>
            {it.keys?.map((k, i) => (
              <kbd key={i} className="rounded-xs border border-border px-1.5 font-mono text-[11px] text-muted-foreground">
                {k}
              </kbd>
            ))}
          </li>
        ))}
      </ul>
    </StepFrame>
  );
}

function WhatsNewScreens({ record, onClose }: { record: PendingRecord; onClose: () => void }) {
  const [i, setI] = useState(0);
  const item = record.items[i];
  const last = i === record.items.length - 1;
  return (
    <StepFrame
      index={i}
      count={record.items.length}
      onBack={i > 0 ? () => setI(i - 1) : undefined}
      onEscape={onClose}
      title={item.title}
      lead={item.body}
      primary={{ label: last ? "Done" : "Next", onClick: last ? onClose : () => setI(i + 1) }}
      ghost={last ? null : { label: "Skip", onClick: onClose }}
    >
      <Demo demo={item.demo} size="large" version={record.version} />
    </StepFrame>
  );
}
