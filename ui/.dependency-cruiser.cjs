// Which way the interface's folders may import each other (docs/ARCHITECTURE.md,
// "Interface"). Layers, bottom to top: text, ipc, kit, firm, shared; each may
// import only the layers below it. Features (onboarding, files, activity,
// archive) import layers and their own folder, never one another. The main
// screen (main) puts the features' views together, and the root (app and the
// entry files in src/) puts onboarding and the main screen together; nothing
// below imports them.
const FEATURES = "onboarding|files|activity|archive";
const LAYERS = ["text", "ipc", "kit", "firm", "shared"];
const ABOVE_LAYERS = `${FEATURES}|main|app`;
// The entry files directly in src/ (main.tsx, App.tsx, bootstrap.ts…).
const ROOT_FILES = "^src/[^/]+$";

/** Tests may put a feature's view together with the real pieces of another. */
const TESTS = "(\\.test\\.tsx?|/test/setup\\.ts)$";

module.exports = {
  forbidden: [
    {
      name: "feature-imports-feature",
      comment: "A feature imports layers and itself only; what two features both need belongs in shared/.",
      severity: "error",
      from: { path: `^src/(${FEATURES})/`, pathNot: TESTS },
      to: { path: `^src/(${FEATURES})/`, pathNot: "^src/$1/" },
    },
    {
      name: "feature-imports-screen",
      comment: "The main screen and the root put features together; no feature reaches up to them.",
      severity: "error",
      from: { path: `^src/(${FEATURES})/`, pathNot: TESTS },
      to: { path: [`^src/(main|app)/`, ROOT_FILES] },
    },
    {
      name: "layer-imports-feature",
      comment: "A shared layer imports no feature, no screen and no root file.",
      severity: "error",
      from: { path: `^src/(${LAYERS.join("|")})/` },
      to: { path: [`^src/(${ABOVE_LAYERS})/`, ROOT_FILES] },
    },
    ...LAYERS.slice(0, -1).map((layer, index) => ({
      name: `${layer}-imports-higher-layer`,
      comment: `The layers are ordered ${LAYERS.join(", ")}; ${layer} imports only those before it.`,
      severity: "error",
      from: { path: `^src/${layer}/` },
      to: { path: `^src/(${LAYERS.slice(index + 1).join("|")})/` },
    })),
    {
      name: "main-imports-root",
      comment: "The main screen is put on screen by the root, and does not import it.",
      severity: "error",
      from: { path: "^src/main/" },
      to: { path: ["^src/app/", ROOT_FILES] },
    },
    {
      name: "no-circular",
      comment: "Modules that import each other, directly or through others, cannot be understood one at a time.",
      severity: "error",
      from: { path: "^src/" },
      to: { circular: true },
    },
  ],
  options: {
    doNotFollow: { path: "node_modules" },
    exclude: { path: "^(node_modules|tests/)" },
    tsConfig: { fileName: "tsconfig.json" },
    tsPreCompilationDeps: true,
    enhancedResolveOptions: { extensions: [".ts", ".tsx", ".mjs", ".js"] },
  },
};
