// What a service's mark asks the program for: the icon of the service's site, as a data URL.
import { invoke } from "../lib/ipc";

export const favicon = (domain: string) => invoke<unknown>("favicon", { domain });
