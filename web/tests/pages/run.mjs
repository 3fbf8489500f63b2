// Runs the page suite with node's own test runner; its summary closes the output.
import { spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const r = spawnSync(process.execPath, ["--test", "--test-concurrency=1", "--test-reporter=spec", join(here, "pages.test.mjs"), join(here, "views.test.mjs"), join(here, "search_settings_activity_tasks.test.mjs"), join(here, "handover.test.mjs"), join(here, "tasks_detail.test.mjs"), join(here, "settings_account.test.mjs"), join(here, "relay_views.test.mjs"), join(here, "strip_native.test.mjs"), join(here, "idle.test.mjs"), join(here, "fit.test.mjs")], { stdio: "inherit" });
process.exit(r.status ?? 1);
