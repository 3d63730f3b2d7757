import { render } from "preact";
import { App } from "./App";
import { createNativeService } from "./nativeService";
import { createSimulatedService } from "./simulatedService";
import { DashboardStore } from "./store";
import "./styles.css";

// Fixed when the page is built (`vite build --mode native`): the shipped page keeps the
// simulation, and the bundler drops whichever service is not chosen.
const service = import.meta.env.MODE === "native" ? createNativeService() : createSimulatedService();

// The simulated service's held state starts from the baseline before the first drawing.
const store = new DashboardStore(service);
render(<App store={store} />, document.getElementById("root")!);
