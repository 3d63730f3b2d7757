import { render } from "preact";
import { App } from "./App";
import { createNativeService } from "./nativeService";
import { createSimulatedService } from "./simulatedService";
import { DashboardStore } from "./store";
import "./styles.css";

// Fixed when the page is built: every program embeds the page built with `--mode native`, whose
// operations are the program's commands. Any other build (`npm run build`, the dev server) is
// the standalone demonstration on the in-page simulation, and says so. The bundler drops
// whichever service is not chosen; there is no switch at run time, so a broken channel shows
// the failure screen rather than a simulation.
const native = import.meta.env.MODE === "native";
const service = native ? createNativeService() : createSimulatedService();

// The simulated service's held state starts from the baseline before the first drawing.
const store = new DashboardStore(service);
render(<App store={store} demonstration={!native} />, document.getElementById("root")!);
