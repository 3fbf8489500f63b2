import "../styles/tokens.css";
import { createRoot } from "react-dom/client";
import { installPage } from "../lib/ipc";
import { Cards } from "./Cards";

installPage();
createRoot(document.getElementById("root")!).render(<Cards />);
