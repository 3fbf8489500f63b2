import { createRoot } from "react-dom/client";
import { SelectPage } from "./Select";

createRoot(document.getElementById("root")!).render(<SelectPage />);
