import "../styles/tokens.css";
import { createRoot } from "react-dom/client";
import { installPage } from "../lib/ipc";
import { Strip } from "./Strip";

installPage();
createRoot(document.getElementById("root")!).render(<Strip />);
