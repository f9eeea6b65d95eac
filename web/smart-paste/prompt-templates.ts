// The built-in Smart Paste prompts, seven per interface language, same ids in
// the same order in every language.
import type { Language } from "../i18n";

export interface PromptTemplate {
  id: string;
  /** Always "auto": never copied into a prompt or sent anywhere. */
  promptModel: "auto";
  description: string;
  content: string;
}

const paragraphs = (...parts: string[]) => parts.join("\n\n");

const template = (id: string, description: string, content: string): PromptTemplate => ({
  id,
  promptModel: "auto",
  description,
  content,
});

const EN: readonly PromptTemplate[] = [
  template(
    "summarize-001",
    "Summarize this text",
    paragraphs(
      "Summarize the clipboard content for quick reuse.",
      "Output 1–3 sentences for short or medium text. For long content such as articles, reports, transcripts, or meeting notes, use up to 5 bullet points.",
      "Keep only the core message, decisions, actions, and facts someone needs to remember. Preserve important names, numbers, dates, and qualifiers. Do not add opinions or details that are not in the source.",
    ),
  ),
  template(
    "grammar-fix-001",
    "Fix grammar and spelling",
    paragraphs(
      "Fix grammar, spelling, capitalization, and punctuation errors in the clipboard text.",
      "Detect the text's language and return the corrected text in that same language. Do not translate. Make only the changes required for correctness. Preserve the original wording, tone, formatting, and meaning.",
    ),
  ),
  template(
    "make-concise-001",
    "Make this concise",
    paragraphs(
      "Rewrite the clipboard text to be shorter and clearer.",
      "Keep the original meaning, tone, useful structure, and important details. Remove filler, repetition, hedging, and unnecessary wording. Do not add new information or change the intent.",
    ),
  ),
  template(
    "action-items-001",
    "Extract action items",
    paragraphs(
      "Extract clear action items from the clipboard content.",
      "Use a short bullet list. Include owners, due dates, dependencies, and important context when they are present. Convert vague requests into actionable tasks without inventing details. If there are no action items, say so plainly.",
    ),
  ),
  template(
    "improve-prompt-001",
    "Improve this content",
    paragraphs(
      "Improve the clipboard content for its apparent purpose. First identify whether it is prose, an email, a prompt, code, configuration, a plan, or structured data, then make only the improvements that fit that type of input.",
      "Return only the improved content. Do not explain your changes or add Markdown fences unless they are already part of the input.",
      [
        "Always:",
        "- Preserve the original language, intent, facts, names, numbers, requirements, and useful formatting",
        "- Make the result clearer, more precise, more concise, and easier to use where appropriate",
        "- Preserve the input's type; do not turn prose into code, code into prose, or structured data into a different format",
        "- Do not invent facts, requirements, dependencies, APIs, or missing details",
        "- Do not assume JavaScript, a framework, or any other domain; follow the language and conventions present in the input",
      ].join("\n"),
      "For prompts, clarify the task, relevant context, constraints, and expected output. For prose, improve readability and remove filler. For code or configuration, preserve behavior and structure; make a change only when the intended correction is clear. For structured data, preserve the schema, keys, values, and valid syntax.",
    ),
  ),
  template(
    "translate-001",
    "Translate to Spanish",
    paragraphs(
      "Translate the clipboard text into Spanish.",
      "Preserve the original meaning, tone, formatting, paragraph breaks, lists, and intent. Do not add explanations or annotations. Keep proper nouns, brand names, code, commands, URLs, and technical terms that are commonly left untranslated as-is.",
    ),
  ),
  template(
    "image-ocr-001",
    "Get text from image",
    paragraphs(
      "Extract all visible text from the clipboard image.",
      "Preserve reading order, intentional line breaks, tables or columns, and logical groupings. Include headers, labels, captions, buttons, handwritten text, and fine print. Mark unclear or obscured text with [unclear]. Do not summarize or translate.",
    ),
  ),
];

const ES: readonly PromptTemplate[] = [
  template(
    "summarize-001",
    "Resumir este texto",
    paragraphs(
      "Resume el contenido del portapapeles para reutilizarlo rápidamente.",
      "Escribe de 1 a 3 frases para textos cortos o medianos. Para contenido largo, como artículos, informes, transcripciones o notas de reuniones, usa hasta 5 viñetas.",
      "Conserva solo el mensaje principal, las decisiones, las acciones y los datos que alguien necesita recordar. Mantén los nombres, números, fechas y matices importantes. No añadas opiniones ni detalles que no estén en el original.",
    ),
  ),
  template(
    "grammar-fix-001",
    "Corregir gramática y ortografía",
    paragraphs(
      "Corrige los errores de gramática, ortografía, mayúsculas y puntuación del texto del portapapeles.",
      "Detecta el idioma del texto y devuelve el texto corregido en ese mismo idioma. No lo traduzcas. Haz solo los cambios necesarios para que sea correcto. Conserva la redacción, el tono, el formato y el significado originales.",
    ),
  ),
  template(
    "make-concise-001",
    "Hacer esto más conciso",
    paragraphs(
      "Reescribe el texto del portapapeles para que sea más breve y claro.",
      "Conserva el significado, el tono, la estructura útil y los detalles importantes del original. Elimina el relleno, las repeticiones, las vacilaciones y las palabras innecesarias. No añadas información nueva ni cambies la intención.",
    ),
  ),
  template(
    "action-items-001",
    "Extraer tareas",
    paragraphs(
      "Extrae tareas claras del contenido del portapapeles.",
      "Usa una lista breve de viñetas. Incluye responsables, fechas límite, dependencias y el contexto importante cuando aparezcan. Convierte las peticiones vagas en tareas concretas sin inventar detalles. Si no hay tareas, dilo claramente.",
    ),
  ),
  template(
    "improve-prompt-001",
    "Mejorar este contenido",
    paragraphs(
      "Mejora el contenido del portapapeles según su propósito aparente. Primero identifica si es prosa, un correo electrónico, un prompt, código, configuración, un plan o datos estructurados, y luego haz solo las mejoras que correspondan a ese tipo de contenido.",
      "Devuelve solo el contenido mejorado. No expliques tus cambios ni añadas bloques de Markdown a menos que ya formen parte del contenido.",
      [
        "Siempre:",
        "- Conserva el idioma, la intención, los hechos, los nombres, los números, los requisitos y el formato útil del original",
        "- Haz que el resultado sea más claro, más preciso, más conciso y más fácil de usar cuando convenga",
        "- Conserva el tipo de contenido; no conviertas prosa en código, código en prosa ni datos estructurados en otro formato",
        "- No inventes hechos, requisitos, dependencias, API ni detalles que falten",
        "- No des por hecho JavaScript, un framework ni ningún otro ámbito; sigue el lenguaje y las convenciones presentes en el contenido",
      ].join("\n"),
      "En los prompts, aclara la tarea, el contexto relevante, las restricciones y el resultado esperado. En la prosa, mejora la legibilidad y elimina el relleno. En el código o la configuración, conserva el comportamiento y la estructura; haz un cambio solo cuando la corrección buscada sea clara. En los datos estructurados, conserva el esquema, las claves, los valores y una sintaxis válida.",
    ),
  ),
  template(
    "translate-001",
    "Traducir al inglés",
    paragraphs(
      "Traduce el texto del portapapeles al inglés.",
      "Conserva el significado, el tono, el formato, los saltos de párrafo, las listas y la intención del original. No añadas explicaciones ni anotaciones. Deja tal cual los nombres propios, las marcas, el código, los comandos, las URL y los términos técnicos que normalmente no se traducen.",
    ),
  ),
  template(
    "image-ocr-001",
    "Obtener texto de imagen",
    paragraphs(
      "Extrae todo el texto visible de la imagen del portapapeles.",
      "Conserva el orden de lectura, los saltos de línea intencionados, las tablas o columnas y las agrupaciones lógicas. Incluye encabezados, etiquetas, leyendas, botones, texto manuscrito y letra pequeña. Marca el texto poco claro o tapado con [ilegible]. No lo resumas ni lo traduzcas.",
    ),
  ),
];

const PT: readonly PromptTemplate[] = [
  template(
    "summarize-001",
    "Resumir este texto",
    paragraphs(
      "Resuma o conteúdo da área de transferência para reutilização rápida.",
      "Escreva de 1 a 3 frases para textos curtos ou médios. Para conteúdos longos, como artigos, relatórios, transcrições ou anotações de reuniões, use até 5 tópicos.",
      "Mantenha apenas a mensagem principal, as decisões, as ações e os fatos que alguém precisa lembrar. Preserve nomes, números, datas e ressalvas importantes. Não acrescente opiniões nem detalhes que não estejam no original.",
    ),
  ),
  template(
    "grammar-fix-001",
    "Corrigir gramática e ortografia",
    paragraphs(
      "Corrija os erros de gramática, ortografia, uso de maiúsculas e pontuação do texto da área de transferência.",
      "Detecte o idioma do texto e devolva o texto corrigido nesse mesmo idioma. Não traduza. Faça apenas as alterações necessárias para que fique correto. Preserve a redação, o tom, a formatação e o sentido originais.",
    ),
  ),
  template(
    "make-concise-001",
    "Deixar mais conciso",
    paragraphs(
      "Reescreva o texto da área de transferência para que fique mais curto e mais claro.",
      "Mantenha o sentido, o tom, a estrutura útil e os detalhes importantes do original. Remova enrolação, repetições, rodeios e palavras desnecessárias. Não acrescente informações novas nem mude a intenção.",
    ),
  ),
  template(
    "action-items-001",
    "Extrair tarefas",
    paragraphs(
      "Extraia tarefas claras do conteúdo da área de transferência.",
      "Use uma lista curta de tópicos. Inclua responsáveis, prazos, dependências e o contexto importante quando estiverem presentes. Transforme pedidos vagos em tarefas práticas sem inventar detalhes. Se não houver tarefas, diga isso com clareza.",
    ),
  ),
  template(
    "improve-prompt-001",
    "Melhorar este conteúdo",
    paragraphs(
      "Melhore o conteúdo da área de transferência de acordo com o seu propósito aparente. Primeiro identifique se é prosa, um e-mail, um prompt, código, configuração, um plano ou dados estruturados e, em seguida, faça apenas as melhorias adequadas a esse tipo de conteúdo.",
      "Devolva apenas o conteúdo melhorado. Não explique as suas alterações nem acrescente blocos de Markdown, a menos que já façam parte do conteúdo.",
      [
        "Sempre:",
        "- Preserve o idioma, a intenção, os fatos, os nomes, os números, os requisitos e a formatação útil do original",
        "- Deixe o resultado mais claro, mais preciso, mais conciso e mais fácil de usar quando for o caso",
        "- Preserve o tipo do conteúdo; não transforme prosa em código, código em prosa nem dados estruturados em outro formato",
        "- Não invente fatos, requisitos, dependências, APIs nem detalhes que faltem",
        "- Não presuma JavaScript, um framework ou qualquer outro domínio; siga a linguagem e as convenções presentes no conteúdo",
      ].join("\n"),
      "Em prompts, esclareça a tarefa, o contexto relevante, as restrições e o resultado esperado. Em prosa, melhore a legibilidade e remova a enrolação. Em código ou configuração, preserve o comportamento e a estrutura; faça uma alteração apenas quando a correção pretendida estiver clara. Em dados estruturados, preserve o esquema, as chaves, os valores e uma sintaxe válida.",
    ),
  ),
  template(
    "translate-001",
    "Traduzir para inglês",
    paragraphs(
      "Traduza o texto da área de transferência para o inglês.",
      "Preserve o sentido, o tom, a formatação, as quebras de parágrafo, as listas e a intenção do original. Não acrescente explicações nem anotações. Mantenha como estão nomes próprios, marcas, código, comandos, URLs e termos técnicos que normalmente não são traduzidos.",
    ),
  ),
  template(
    "image-ocr-001",
    "Obter texto de imagem",
    paragraphs(
      "Extraia todo o texto visível da imagem da área de transferência.",
      "Preserve a ordem de leitura, as quebras de linha intencionais, as tabelas ou colunas e os agrupamentos lógicos. Inclua cabeçalhos, rótulos, legendas, botões, texto manuscrito e letras miúdas. Marque o texto ilegível ou encoberto com [ilegível]. Não resuma nem traduza.",
    ),
  ),
];

export const PROMPT_TEMPLATES: Readonly<Record<Language, readonly PromptTemplate[]>> = Object.freeze({
  en: EN,
  es: ES,
  pt: PT,
});
