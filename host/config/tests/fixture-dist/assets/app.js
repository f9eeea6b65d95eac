export const greeting = "hello";
document.getElementById("app").textContent = greeting;
