// What the speech settings ask the program for: the catalog of models and languages for this time zone and
// locale, the preferences, and the model download. Answers come back as sent.
import { invoke } from "../lib/ipc";

export const speechCatalog = <T>(where: { timeZone: string | null; locale: string | null }) => invoke<T>("speech_catalog", where);
export const prefsGet = () => invoke<unknown>("prefs_get");
export const prefsSet = (prefs: unknown) => invoke<unknown>("prefs_set", { prefs });
export const downloadModel = () => invoke<boolean>("speech_model_download");
