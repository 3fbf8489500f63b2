import "../styles/tokens.css";
import { createRoot } from "react-dom/client";
import { installPage } from "../lib/ipc";
import { warmFormatters } from "../lib/naming";
import { PanelApp } from "./Frame";

installPage();
createRoot(document.getElementById("root")!).render(<PanelApp />);
warmFormatters();
