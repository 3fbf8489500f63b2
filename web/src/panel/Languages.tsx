import { X } from "lucide-react";
import { useEffect, useRef } from "react";
import { Button, IconButton, Skeleton } from "../kit/Button";
import { DictationLanguages, MeetingLanguages, ModelRow, useModelDownload, usePrefs, useSpeechCatalog } from "./speech";

export function LanguagesOverlay({ onClose }: { onClose: () => void }) {
  const { catalog, reload } = useSpeechCatalog();
  const { download, error: downloadError } = useModelDownload(reload);
  const { prefs, save, error } = usePrefs();
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopImmediatePropagation();
        onClose();
      } else if (e.key === "Enter" && !(document.activeElement instanceof HTMLButtonElement)) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
    };
    window.addEventListener("keydown", onKey, { capture: true });
    ref.current?.querySelector<HTMLElement>("button")?.focus();
    return () => window.removeEventListener("keydown", onKey, { capture: true });
  }, [onClose]);

  const saveAndReload = async (c: Parameters<typeof save>[0]) => {
    await save(c);
    reload();
  };

  return (
    <div ref={ref} role="dialog" aria-modal="true" aria-label="Languages" className="absolute inset-0 z-10 flex flex-col gap-4 overflow-y-auto bg-card p-5">
      <div className="flex items-center">
        <h2 className="flex-1 text-[22px] font-semibold tracking-[-0.015em]">Languages</h2>
        <IconButton label="Close" onClick={onClose}>
          <X size={15} aria-hidden />
        </IconButton>
      </div>
      {!prefs || !catalog ? (
        <Skeleton rows={4} />
      ) : (
        <>
          <section className="flex flex-col gap-2">
            <h3 className="text-[13px] font-semibold">Dictation</h3>
            <DictationLanguages catalog={catalog} prefs={prefs} save={saveAndReload} explain />
            {catalog.model?.state !== "ready" && <ModelRow catalog={catalog} onDownload={download} error={downloadError} />}
          </section>
          <section className="flex flex-col gap-2">
            <h3 className="text-[13px] font-semibold">Meetings</h3>
            <MeetingLanguages catalog={catalog} prefs={prefs} save={save} />
          </section>
        </>
      )}
      {error && (
        <p role="alert" className="text-[13px] text-destructive">
          {error}
        </p>
      )}
      <span className="flex-1" />
      <Button variant="primary" size="lg" onClick={onClose}>
        Done
      </Button>
    </div>
  );
}
