// Lint for the page: ESLint's and typescript-eslint's recommended rules;
// formatting is Prettier's (npm run lint runs both).
import js from "@eslint/js";
import tseslint from "typescript-eslint";

export default tseslint.config({ ignores: ["dist/", "node_modules/"] }, js.configs.recommended, tseslint.configs.recommended, {
  languageOptions: { ecmaVersion: 2022, sourceType: "module" },
  rules: {
    // A leading underscore marks a parameter or binding kept for its position, as the compiler allows.
    "@typescript-eslint/no-unused-vars": [
      "error",
      { argsIgnorePattern: "^_", varsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_", caughtErrors: "all" },
    ],
    // `any` stays only where a generic boundary needs it (preact's VNode props, zustand listeners).
    "@typescript-eslint/no-explicit-any": "off",
  },
});
