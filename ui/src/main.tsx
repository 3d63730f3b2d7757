import { render } from "preact";
import { App } from "./App";
import { createSimulatedService } from "./simulatedService";
import { DashboardStore } from "./store";
import "./styles.css";

// The held state starts from the baseline before the first drawing.
const store = new DashboardStore(createSimulatedService());
render(<App store={store} />, document.getElementById("root")!);
