#pragma once
// TarvikAI's "Local models" window: five recommended small models, which of
// them the local Ollama service has, and pulling one through the service's
// HTTP API with live progress. Ollama itself is not installed from here: its
// Linux installer is a script piped to a shell, so the window explains how to
// install it and opens the download page instead.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QDialog;
class QNetworkAccessManager;
class QWidget;

namespace tarvik {

struct LocalModel {
    QString name;
    QString tag;
    QString size;
    QString note;
};
const QList<LocalModel>& tarvikRecommendedLocalModels();

// The installed tags ("name" of each "models" element) of a /api/tags answer.
QStringList tarvikOllamaInstalledTags(const QByteArray& body);
// "%1 of %2 recommended models are installed. …"
QString tarvikOllamaListedStatus(int installed, int total);

// Reads one line of a pull stream. `state` becomes "<status> - <percent>%"
// (or the status alone without a total); `error` the line's error text. False
// when the line changes nothing (not JSON, no status and no error).
bool tarvikReadOllamaPullLine(const QByteArray& line, QString& state, QString& error);

// The page that explains how to install Ollama (setting
// "tarvikAI/ollamaDownloadPage").
QString tarvikOllamaDownloadPage();

// Builds the window and starts the first listing; the caller shows it.
// `onChange` runs after a model was pulled.
QDialog* tarvikBuildLocalModelsDialog(QWidget* parent, QNetworkAccessManager* network, std::function<void()> onChange);
// Builds and runs the window modally. Nothing without a network manager.
void tarvikLocalModelsDialog(QWidget* parent, QNetworkAccessManager* network, std::function<void()> onChange);

} // namespace tarvik
