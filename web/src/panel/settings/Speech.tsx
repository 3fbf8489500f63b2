// The Speech section: languages, where dictation is transcribed, the on-device model and the region.
import { Skeleton } from "../../kit/Button";
import { useState } from "react";
import { errorText } from "../../lib/errors";
import type { Prefs } from "../../lib/prefs";
import { DictationLanguages, MeetingLanguages, ModelRow, languageName, useModelDownload, useSpeechCatalog } from "../speech";
import { REGIONS, regionHint, regionLabel } from "./rules";
import type { PrefsCtx } from "./prefsView";
import * as settings from "./client";

export function Speech({ ctx }: { ctx: PrefsCtx }) {
  const { catalog, reload } = useSpeechCatalog();
  const { download, error } = useModelDownload(reload);
  const [regionError, setRegionError] = useState<string | null>(null);
  if (!catalog) return <Skeleton rows={4} />;
  const p = ctx.prefs!;
  const engine = String(p.dictation_engine ?? "auto");
  const region = catalog.region;
  // A refused region change leaves the old choice checked and says why, as a refused preference does.
  const chooseRegion = (id: string | null) =>
    settings.setSpeechRegion(id).then(
      () => {
        setRegionError(null);
        reload();
      },
      (err) => setRegionError(`That change was not saved. ${errorText(err)}`),
    );
  const save = async (c: Partial<Prefs>) => {
    ctx.save(c);
    reload();
  };
  return (
    <div className="flex flex-col gap-4">
      <DictationLanguages catalog={catalog} prefs={p} save={save} explain />
      <fieldset className="flex flex-col gap-1.5">
        <legend className="mb-1 text-[12px] font-medium">Transcribe dictation</legend>
        {[
          ["auto", "Automatic"],
          ["local", "On this computer"],
          ["online", "Online"],
        ].map(([id, label]) => (
          <label key={id} className="flex items-center gap-2 text-[13px]" data-row>
            <input type="radio" name="dictation-engine" checked={engine === id} disabled={ctx.locks.dictation_engine !== undefined} onChange={() => ctx.save({ dictation_engine: id })} />
            {label}
          </label>
        ))}
        {engine === "online" && <p className="text-[12px] text-muted-foreground">Nothing runs on this computer. Use this if Vory is slow or quits while you dictate.</p>}
      </fieldset>
      {engine !== "online" && (
        <div>
          <p className="mb-1 text-[12px] font-medium">On this computer</p>
          <ModelRow catalog={catalog} onDownload={download} error={error} />
        </div>
      )}
      <MeetingLanguages catalog={catalog} prefs={p} save={save} />
      <fieldset className="flex flex-col gap-1.5">
        <legend className="mb-1 text-[12px] font-medium">Region</legend>
        {REGIONS.map(([id, label]) => (
          <label key={label} className="flex items-center gap-2 text-[13px]" data-row>
            <input type="radio" name="speech-region" checked={(region?.chosen ?? null) === id} onChange={() => void chooseRegion(id)} />
            {regionLabel(id, label, region?.detected)}
          </label>
        ))}
        {catalog.provider && <p className="text-[12px] text-muted-foreground">{[catalog.provider.name, catalog.provider.model].filter(Boolean).join(" · ")}</p>}
        {regionError && (
          <p className="text-[12.5px] text-destructive">
            {regionError}
          </p>
        )}
        <p className="text-[12px] text-muted-foreground">
          {regionHint(region?.effective, catalog.wanted, catalog.provider?.name)}
        </p>
      </fieldset>
      <p className="sr-only">{languageName(catalog, String(p.dictation_language ?? "en"))}</p>
    </div>
  );
}
